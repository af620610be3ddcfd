// The API manager's cost per request: text in, response frame out, for a node that answers like kivo.now,
// against the floor of what any request costs (parsing the text, writing a response, one spawned coroutine
// with one hop onto the pool) in the same run. Heap allocations per request are counted as well, for paths
// of one and of five segments.
//
// Run with --smoke for a quick pass that only checks that everything runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/utils/fs/platform.hpp>

#include "../support/benchmark_main.hpp"

// Every allocation is counted; the replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace api_bench {

using namespace lumo::kivo;
namespace asio = boost::asio;

struct clock_result {
    lumo::utils::ticks_time_point timestamp;
};
void to_json(lumo::json& j, const clock_result& r) {
    j = lumo::json{{"timestamp", r.timestamp.time_since_epoch().count() / 10000}};
}

struct clock_handler {
    using result_type = clock_result;
    clock_result operator()(const api::request_context&) const { return {lumo::utils::now_ticks()}; }
};

// Counts the frames a client receives; `wait` blocks until `target` arrived. The writer may still run on a
// pool thread after the counter is gone, so it owns its state.
class counting_writer {
    struct state {
        std::weak_ptr<client_context> client;
        std::mutex mutex;
        std::condition_variable done;
        std::uint64_t count = 0;

        void drain() {
            const auto owner = client.lock();
            if (!owner) return;
            std::string text;
            auto& connection = owner->get_connection();
            while (connection.pop(text)) {
                connection.write_done();
                std::lock_guard lock(mutex);
                ++count;
                done.notify_all();
            }
        }
    };

public:
    explicit counting_writer(std::shared_ptr<client_context> client)
        : client_(std::move(client)), state_(std::make_shared<state>()) {
        state_->client = client_;
        client_->get_connection().set_writer_wakeup([s = state_] { s->drain(); });
    }
    ~counting_writer() { client_->get_connection().set_writer_wakeup({}); }
    void wait(std::uint64_t target) {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->count >= target; });
    }

private:
    std::shared_ptr<client_context> client_;
    std::shared_ptr<state> state_;
};

constexpr int batch = 256;

struct world {
    explicit world(int threads) : pool(static_cast<std::size_t>(threads)) {
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        manager = std::make_shared<api::api_manager>(logger, pool.get_executor(), api::api_manager::project_finder{});
        auto leaf = [] { return api::make_handler_node("now", clock_handler{}); };
        auto kivo = api::make_node("kivo");
        kivo->add_child(leaf());
        manager->tree().root()->add_child(kivo);
        manager->tree().root()->add_child(leaf());
        auto parent = manager->tree().root();
        for (const char* name : {"a", "b", "c", "d"}) {
            auto dir = api::make_node(name);
            parent->add_child(dir);
            parent = dir;
        }
        parent->add_child(leaf());
        manager->tree().allow_all(api::command_path("kivo.now"));
        manager->tree().allow_all(api::command_path("now"));
        manager->tree().allow_all(api::command_path("a.b.c.d.now"));
    }
    ~world() {
        manager->shutdown();
        pool.join();
    }
    asio::thread_pool pool;
    std::shared_ptr<api::api_manager> manager;
};

world& shared_world(int threads) {
    static world one(1);
    static world four(4);
    return threads == 1 ? one : four;
}

std::string request_text(std::uint64_t id, const char* cmd) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","data":null})";
}

void run_api(benchmark::State& state, const char* cmd) {
    auto& w = shared_world(static_cast<int>(state.range(0)));
    // Each benchmark thread is one client's session: it hands in a batch and waits for its answers.
    auto client = std::make_shared<client_context>(w.manager, 4096);
    counting_writer writer(client);
    std::vector<std::string> texts;
    for (int i = 0; i < batch; ++i) texts.push_back(request_text(static_cast<std::uint64_t>(i), cmd));
    std::uint64_t expected = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& text : texts) client->on_message(text);
        expected += batch;
        writer.wait(expected);
    }
    const double requests = static_cast<double>(state.iterations()) * batch;
    state.counters["allocs/request"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / requests / static_cast<double>(state.threads()),
        benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
}

void BM_api_kivo_now(benchmark::State& state) { run_api(state, "kivo.now"); }
void BM_api_one_segment(benchmark::State& state) { run_api(state, "now"); }
void BM_api_five_segments(benchmark::State& state) { run_api(state, "a.b.c.d.now"); }

asio::awaitable<void> empty_job(asio::any_io_executor executor) { co_await asio::post(executor, asio::use_awaitable); }

// The floor: parse the same text, write a response of the same shape, spawn one coroutine that hops onto the
// pool once; the completion counts like a captured response.
void BM_floor_parse_dump_spawn(benchmark::State& state) {
    auto& w = shared_world(static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    for (int i = 0; i < batch; ++i) texts.push_back(request_text(static_cast<std::uint64_t>(i), "kivo.now"));
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t count = 0;
    std::uint64_t expected = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto request = nlohmann::json::parse(text);
            nlohmann::json response{{"cmd", request["cmd"]},
                                    {"data", {{"timestamp", 1234}}},
                                    {"error", nullptr},
                                    {"fragmented", false},
                                    {"id", request["id"]}};
            auto frame = response.dump();
            benchmark::DoNotOptimize(frame);
            asio::co_spawn(w.pool.get_executor(), empty_job(w.pool.get_executor()), [&](std::exception_ptr) {
                std::lock_guard lock(mutex);
                ++count;
                done.notify_all();
            });
        }
        expected += batch;
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return count >= expected; });
    }
    const double requests = static_cast<double>(state.iterations()) * batch;
    state.counters["allocs/request"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / requests / static_cast<double>(state.threads()),
        benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
}

// Pool of 1 thread with one session thread, pool of 4 with four session threads.
BENCHMARK(BM_floor_parse_dump_spawn)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_api_kivo_now)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_api_one_segment)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_api_five_segments)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_floor_parse_dump_spawn)->Arg(4)->Threads(4)->UseRealTime();
BENCHMARK(BM_api_kivo_now)->Arg(4)->Threads(4)->UseRealTime();

}  // namespace api_bench

int main(int argc, char** argv) {
    using namespace api_bench;
    bool smoke = false;  // the benchmarks here are short at any minimal time
    auto args = bench_support::arguments_with_smoke_time(argc, argv, smoke);
    return bench_support::run_benchmarks(args);
}
