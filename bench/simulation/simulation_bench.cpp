// The simulation source under load, each figure against an anchor measured in the same run:
//   - one pass over 100k double sine variables at 1 Hz, without and with one subscription record each, against a
//     bare loop of 100k x {sin, compare, store}; reported: wall and CPU time per pass, the share of one core at
//     1 Hz, the wall-time pass p99, the CPU-time ratio to the bare loop (run on its own before, and run again
//     right before each pass, which holds up better on a loaded machine) and the heap allocations per delivery;
//   - persistent writes from 4 threads through write_sync, against a raw SQLite upsert loop on the same schema
//     with the same journal settings; reported: writes per second and the ratio to the raw loop.
// `--smoke` runs a small, quick version (1k variables, few passes) that only has to finish and exit 0.

#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/kivo/simulation/var_server.hpp>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../support/benchmark_main.hpp"

// Counts heap allocations of the whole process (the SDK's own allocator for texts is not involved for scalars).
static std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace v2 = lumo::iosdk::v2;
namespace sq = lumo::sqlite3pp;
using lumo::kivo::simulation_t;
using lumo::kivo::VarServer;
using clock_type = std::chrono::steady_clock;

struct settings {
    int variables = 100000;
    int passes = 20;
    int writes_per_thread = 500;
} g;

double g_bare_pass_seconds = 0;  // CPU time of one bare pass

// CPU time of the calling thread: on a shared machine it is not stretched by preemption as wall time is.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double g_raw_writes_per_second = 0;

std::filesystem::path scratch(const char* tag) {
    return std::filesystem::temp_directory_path() /
           ("kivo-simulation-bench-" + std::to_string(::getpid()) + "-" + tag + ".persist");
}

void remove_database(const std::filesystem::path& p) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p.string() + suffix, ec);
}

const char* const journal_pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

std::shared_ptr<sq::database> open_store(const std::filesystem::path& p) {
    remove_database(p);
    auto db = std::make_shared<sq::database>(sq::database::open(p, sq::database::read_write_flags));
    sqlite3_exec(db->handle(), journal_pragmas, nullptr, nullptr, nullptr);
    lumo::kivo::dataset_upgrader upgrader(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    upgrader.add("simulation.persist", std::make_unique<lumo::kivo::dataset_updater_simulation_storage>(*db));
    if (!upgrader.run()) throw std::runtime_error("cannot create the simulation database");
    return db;
}

std::shared_ptr<lumo::kivo::simulation_environment> environment() {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    return std::make_shared<lumo::kivo::simulation_environment>(
        "bench", lumo::kivo::manager_with_logger{logger, nullptr}, "bench");
}

v2::plc_identifier name_of(int i) { return v2::plc_identifier(v2::plc_identifier::part(std::uint64_t(i))); }

VarServer* make_sines(const std::shared_ptr<sq::database>& db) {
    auto* server = new VarServer(environment(), db, lumo::kivo::var_server_options{false});
    for (int i = 0; i < g.variables; ++i) {
        simulation_t d;
        d.plc_identifier = name_of(i);
        d.data_type = v2::io_data_type::double_;
        d.function = simulation_t::function_t::sine;
        d.interval = std::chrono::milliseconds(1000);
        d.limits = simulation_t::limits_t{std::int64_t{0}, std::int64_t{100}};
        std::error_code ec;
        server->add_variable(server->create_variable(d, ec));
    }
    server->tick(0);  // every variable takes its first step and joins the pass
    return server;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The anchor: one pass of {sin, compare, store} over as many variables; returns its CPU time.
struct bare_pass {
    explicit bare_pass(std::size_t n) : angle(n, 0.0), value(n, 50.0) {}

    double run() {
        const double t0 = thread_cpu_seconds();
        for (std::size_t i = 0; i < angle.size(); ++i) {
            angle[i] += 0.008726646259971648;
            while (angle[i] >= 6.283185307179586) angle[i] -= 6.283185307179586;
            const double y = 50.0 + 50.0 * std::sin(angle[i]);
            if (y != value[i]) value[i] = y;
        }
        benchmark::DoNotOptimize(value.data());
        benchmark::ClobberMemory();
        return thread_cpu_seconds() - t0;
    }

    std::vector<double> angle, value;
};

void BM_bare_loop(benchmark::State& state) {
    bare_pass bare(static_cast<std::size_t>(g.variables));
    double total = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        total += bare.run();
        ++passes;
    }
    g_bare_pass_seconds = total / static_cast<double>(passes);
    state.counters["cpu_pass_ms"] = g_bare_pass_seconds * 1e3;
}

struct counting_callback : v2::make_object_implementation<v2::interfaces::io_variable_callback> {
    v2::io_error update(const v2::io_data_value& v) override {
        ++deliveries;
        benchmark::DoNotOptimize(v.value().index());
        return {};
    }
    std::uint64_t deliveries = 0;
};

void run_passes(benchmark::State& state, bool with_subscribers) {
    auto db = open_store(scratch(with_subscribers ? "subs" : "plain"));
    VarServer* server = make_sines(db);
    auto callback = v2::interfaces::make_object<counting_callback>();
    std::vector<v2::subscription_result> handles;
    if (with_subscribers) {
        std::vector<v2::io_subscribe_request> requests;
        for (int i = 0; i < g.variables; ++i) requests.push_back({name_of(i), callback.get()});
        // One record per variable: the callback is the same object, so each variable needs its own request.
        for (std::size_t start = 0; start < requests.size(); start += 1000) {
            const std::size_t count = std::min<std::size_t>(1000, requests.size() - start);
            handles.emplace_back();
            server->subscribe(1000, v2::utility::data_view<const v2::io_subscribe_request>(&requests[start], count),
                              handles.back());
        }
        server->tick(0);
    }
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(g.passes) + 1);
    // The anchor also runs right before each pass, so that both see the same load on a shared machine.
    bare_pass bare(static_cast<std::size_t>(g.variables));
    double anchor_cpu = 0;
    double cpu = 0;
    const std::uint64_t deliveries_before = callback->deliveries;
    const std::uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) {
        anchor_cpu += bare.run();
        const auto t0 = clock_type::now();
        const double c0 = thread_cpu_seconds();
        benchmark::DoNotOptimize(server->tick(1000));
        cpu += thread_cpu_seconds() - c0;
        times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    const std::uint64_t allocations = g_allocations.load() - allocations_before;
    const std::uint64_t deliveries = callback->deliveries - deliveries_before;
    double mean = 0;
    for (double t : times) mean += t;
    mean /= static_cast<double>(times.size());
    const double cpu_mean = cpu / static_cast<double>(times.size());
    state.counters["pass_ms"] = mean * 1e3;
    state.counters["cpu_pass_ms"] = cpu_mean * 1e3;
    state.counters["p99_ms"] = percentile(times, 0.99) * 1e3;
    state.counters["core_share_pct"] = cpu_mean * 100.0;  // one pass per second
    state.counters["ratio_to_bare"] = g_bare_pass_seconds > 0 ? cpu_mean / g_bare_pass_seconds : 0;
    state.counters["anchor_cpu_pass_ms"] = anchor_cpu / static_cast<double>(times.size()) * 1e3;
    state.counters["ratio_to_interleaved_bare"] = anchor_cpu > 0 ? cpu / anchor_cpu : 0;
    state.counters["allocs_per_pass"] = static_cast<double>(allocations) / static_cast<double>(times.size());
    if (with_subscribers)
        state.counters["allocs_per_delivery"] =
            deliveries ? static_cast<double>(allocations) / static_cast<double>(deliveries) : 0;
    handles.clear();
    server->release();
    db.reset();
    remove_database(scratch(with_subscribers ? "subs" : "plain"));
}

void BM_pass_without_subscribers(benchmark::State& state) { run_passes(state, false); }
void BM_pass_with_subscribers(benchmark::State& state) { run_passes(state, true); }

constexpr int writer_threads = 4;

void BM_raw_upsert(benchmark::State& state) {
    const auto path = scratch("raw");
    auto db = open_store(path);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db->handle(),
                       "\nINSERT INTO [PersistentValues] ([name], [namespace], [value]) VALUES (?1, ?2, ?3)\nON "
                       "CONFLICT DO UPDATE SET [value] = ?3\n",
                       -1, &s, nullptr);
    const int total = writer_threads * g.writes_per_thread;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < total; ++i) {
            sqlite3_bind_int64(s, 1, i % writer_threads);
            sqlite3_bind_double(s, 3, i * 0.5);
            if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("upsert failed");
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
        seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    sqlite3_finalize(s);
    g_raw_writes_per_second = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds;
    state.counters["writes_per_s"] = g_raw_writes_per_second;
    db.reset();
    remove_database(path);
}

void BM_persistent_writes_4_threads(benchmark::State& state) {
    const auto path = scratch("writes");
    auto db = open_store(path);
    auto* server = new VarServer(environment(), db, lumo::kivo::var_server_options{false});
    for (int t = 0; t < writer_threads; ++t) {
        simulation_t d;
        d.plc_identifier = name_of(t);
        d.data_type = v2::io_data_type::double_;
        d.persistent = true;
        std::error_code ec;
        server->add_variable(server->create_variable(d, ec));
    }
    double seconds = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < writer_threads; ++t)
            writers.emplace_back([&, t] {
                std::vector<v2::io_write_request> request(1);
                request[0].identifier = name_of(t);
                std::vector<v2::plc_identifier> ids{name_of(t)};
                v2::write_result result{v2::utility::data_view<const v2::plc_identifier>(ids)};
                for (int i = 0; i < g.writes_per_thread; ++i) {
                    request[0].value = v2::io_value(i * 0.5);
                    server->write_sync(v2::utility::data_view<const v2::io_write_request>(request), result);
                    if (result[0].error) ++failures;
                }
            });
        for (auto& w : writers) w.join();
        seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    if (failures) state.SkipWithError("writes failed");
    const double rate =
        static_cast<double>(writer_threads * g.writes_per_thread) * static_cast<double>(state.iterations()) / seconds;
    state.counters["writes_per_s"] = rate;
    state.counters["ratio_to_raw"] = g_raw_writes_per_second > 0 ? rate / g_raw_writes_per_second : 0;
    server->release();
    db.reset();
    remove_database(path);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            args.push_back(argv[i]);
    }
    if (smoke) g = settings{1000, 3, 20};
    benchmark::RegisterBenchmark("BM_bare_loop", BM_bare_loop)->Iterations(g.passes * 5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_pass_without_subscribers", BM_pass_without_subscribers)
        ->Iterations(g.passes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_pass_with_subscribers", BM_pass_with_subscribers)
        ->Iterations(g.passes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_raw_upsert", BM_raw_upsert)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_persistent_writes_4_threads", BM_persistent_writes_4_threads)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    return bench_support::run_benchmarks(args);
}
