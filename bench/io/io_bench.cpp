// The live value path against plain anchors measured in the same run.
//
// BM_push_server/<ids>/<subs>/threads:<t> pushes one value per identifier per iteration through the value callbacks
// the server handed to a plug-in, as the plug-in's own threads would; every subscriber of every item receives it.
// BM_push_anchor runs the same pushes through a mutex, a copy and a vector of callbacks per identifier. Counters:
// values_per_s (deliveries to subscribers), p50_ns/p99_ns (push to subscriber), allocs_per_value (per push) and,
// on the server rows, ratio (server values_per_s / anchor values_per_s).
// BM_memory_per_item/<n>: resident bytes per live item subscribed through the worker (definitions excluded), with
// the size of the item record and of a layout with one std::mutex per property as anchor.
// BM_subscription_setup/<n>: time until n aliases on one source and interval are attached and subscribed, and the
// plug-in calls it took; anchor: inserting the same n entries into a map under a mutex.
//
// "--smoke" (first argument) runs every benchmark once with small sizes.

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/io_test/fake_extension.hpp>

#include "../support/benchmark_main.hpp"

// ---------------------------------------------------------------- allocation counting

// The replacements pair malloc with free on purpose; the compiler cannot see that new and delete are both replaced.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;
using clock_type = std::chrono::steady_clock;

bool g_smoke = false;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- latency histogram

// 100 ns buckets up to 100 us, then 10 us buckets up to 10 ms, then one overflow bucket.
struct histogram {
    static constexpr int fine = 1000, coarse = 1000;
    std::array<std::atomic<std::uint64_t>, fine + coarse + 1> buckets{};

    void add(std::int64_t ns) {
        int b;
        if (ns < 100'000)
            b = static_cast<int>(std::max<std::int64_t>(ns, 0) / 100);
        else if (ns < 10'100'000)
            b = fine + static_cast<int>((ns - 100'000) / 10'000);
        else
            b = fine + coarse;
        buckets[std::min(b, fine + coarse)].fetch_add(1, std::memory_order_relaxed);
    }
    void clear() {
        for (auto& b : buckets) b.store(0, std::memory_order_relaxed);
    }
    double percentile(double p) const {
        std::uint64_t total = 0;
        for (const auto& b : buckets) total += b.load();
        if (total == 0) return 0;
        const auto target = static_cast<std::uint64_t>(p * static_cast<double>(total));
        std::uint64_t seen = 0;
        for (int i = 0; i <= fine + coarse; ++i) {
            seen += buckets[i].load();
            if (seen > target) return i < fine ? (i + 1) * 100.0 : 100'000.0 + (i - fine + 1) * 10'000.0;
        }
        return 10'100'000.0;
    }
};

histogram g_latency;

class counting_subscriber final : public subscriber {
protected:
    void on_value_changed(const sdk::io_data_value& value, sdk::guid) override {
        g_latency.add(now_ns() - value.timestamp().ticks());
    }
};

// ---------------------------------------------------------------- anchor

struct anchor_item {
    std::mutex mutex;
    sdk::io_data_value value;
    std::vector<std::function<void(const sdk::io_data_value&)>> callbacks;

    void push(const sdk::io_data_value& v) {
        std::lock_guard lock(mutex);
        value = v;
        for (const auto& cb : callbacks) cb(value);
    }
};

void report(benchmark::State& state, std::uint64_t allocs, std::uint64_t pushes) {
    const auto subs = static_cast<double>(state.range(1));
    state.counters["values_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0) / state.threads()) * subs, benchmark::Counter::kIsRate);
    state.counters["p50_ns"] = g_latency.percentile(0.50);
    state.counters["p99_ns"] = g_latency.percentile(0.99);
    state.counters["allocs_per_value"] = pushes ? static_cast<double>(allocs) / static_cast<double>(pushes) : 0;
}

std::vector<std::unique_ptr<anchor_item>> g_anchor;
std::uint64_t g_alloc_start = 0;

void BM_push_anchor(benchmark::State& state) {
    const auto ids = static_cast<std::size_t>(state.range(0));
    const auto subs = static_cast<int>(state.range(1));
    if (state.thread_index() == 0) {
        g_anchor.clear();
        for (std::size_t i = 0; i < ids; ++i) {
            auto item = std::make_unique<anchor_item>();
            for (int s = 0; s < subs; ++s)
                item->callbacks.emplace_back(
                    [](const sdk::io_data_value& v) { g_latency.add(now_ns() - v.timestamp().ticks()); });
            g_anchor.push_back(std::move(item));
        }
        g_latency.clear();
        g_alloc_start = g_allocations.load();
    }
    std::int32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (std::size_t i = state.thread_index(); i < ids; i += state.threads())
            g_anchor[i]->push(sdk::io_data_value(sdk::io_value(round), sdk::io_timestamp(now_ns()),
                                                 sdk::io_data_value::value_quality::good));
    }
    if (state.thread_index() == 0) {
        report(state, g_allocations.load() - g_alloc_start, state.iterations() * ids);
        g_anchor.clear();
    }
}

// The server side: a source with a fake plug-in, one live item per identifier, `subs` subscribers per item.
struct server_setup {
    std::shared_ptr<io_server> server;
    io_test::fake_extension::ptr extension;
    std::shared_ptr<io_source> source;
    std::vector<std::shared_ptr<io_item>> items;
    std::vector<std::shared_ptr<subscriber>> subscribers;
    std::vector<sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback>> callbacks;
};

class null_host final : public io_server_host {
public:
    std::string name() const override { return "bench"; }
    // The project default, so that each item carries the access list a real project gives it.
    item_access_right_list get_default_item_access() const override { return default_access; }
    item_access_right_list default_access = item_access_right_list::parse("admin:7, all:7");
    item_access_right_list get_group_rights(std::string_view, std::error_code&) const override { return {}; }
};

manager_with_logger quiet_logger() {
    return {std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()), nullptr};
}

std::unique_ptr<server_setup> g_server;
std::shared_ptr<null_host> g_host = std::make_shared<null_host>();

void BM_push_server(benchmark::State& state) {
    const auto ids = static_cast<std::size_t>(state.range(0));
    const auto subs = static_cast<int>(state.range(1));
    if (state.thread_index() == 0) {
        g_server = std::make_unique<server_setup>();
        auto& s = *g_server;
        s.server = std::make_shared<io_server>(g_host, quiet_logger(), nullptr, nullptr, io_server::options{});
        s.extension = io_test::fake_extension::create();
        s.source = s.server->make_source("fake", s.extension);
        s.extension->set_connectivity(sdk::connectivity_state::connected);
        s.extension->flush();
        for (std::size_t i = 0; i < ids; ++i) {
            auto item = std::make_shared<io_item>("i" + std::to_string(i), sdk::plc_identifier(std::uint64_t{i}),
                                                  "fake", s.source, s.server);
            for (int k = 0; k < subs; ++k) {
                auto sub = std::make_shared<counting_subscriber>();
                item->add_subscriber(sub);
                s.subscribers.push_back(std::move(sub));
            }
            s.items.push_back(std::move(item));
        }
        (void)s.source->subscribe(s.items, 0);
        for (std::size_t i = 0; i < ids; ++i)
            s.callbacks.push_back(s.extension->callback_of(sdk::plc_identifier(std::uint64_t{i})));
        g_latency.clear();
        g_alloc_start = g_allocations.load();
    }
    std::int32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (std::size_t i = state.thread_index(); i < ids; i += state.threads())
            g_server->callbacks[i]->update(sdk::io_data_value(sdk::io_value(round), sdk::io_timestamp(now_ns()),
                                                              sdk::io_data_value::value_quality::good));
    }
    if (state.thread_index() == 0) {
        report(state, g_allocations.load() - g_alloc_start, state.iterations() * ids);
        g_server->callbacks.clear();
        g_server.reset();
    }
}

// ---------------------------------------------------------------- memory and set-up

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

struct worker_run {
    double seconds = 0;
    std::size_t subscribe_calls = 0;
    std::int64_t rss_per_item = 0;
};

// Defines n items, subscribes one subscriber to each through the worker and waits until all are subscribed.
worker_run subscribe_through_worker(std::size_t n) {
    auto items = std::make_shared<shared_item_config>();
    for (std::size_t i = 0; i < n; ++i) {
        item_config::item_t def;
        def.alias = "item" + std::to_string(i);
        def.plc_identifier = sdk::plc_identifier(std::uint64_t{i});
        def.io_source = "fake";
        def.interval = std::chrono::milliseconds(1000);
        items->config.items.insert(items->config.items.end(), std::move(def));
    }
    auto server = std::make_shared<io_server>(g_host, quiet_logger(), nullptr, items, io_server::options{});
    auto extension = io_test::fake_extension::create();
    server->add_source(server->make_source("fake", extension));
    extension->set_connectivity(sdk::connectivity_state::connected);
    extension->flush();
    std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        entries.emplace_back("item" + std::to_string(i), std::make_shared<counting_subscriber>());
    const auto rss_before = resident_bytes();
    const auto start = clock_type::now();
    server->queue_subscriptions(entries);
    server->start_worker();
    while (extension->subscription_count() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    worker_run run;
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.rss_per_item = (resident_bytes() - rss_before) / static_cast<std::int64_t>(n);
    run.subscribe_calls = extension->count("subscribe");
    server->stop_worker();
    server->remove_all_sources();
    return run;
}

void BM_memory_per_item(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    worker_run run;
    for (auto _ : state) run = subscribe_through_worker(n);
    state.counters["rss_bytes_per_item"] = static_cast<double>(run.rss_per_item);
    state.counters["sizeof_io_item"] = sizeof(io_item);
    // Anchor: the same record laid out literally, a 40-byte std::mutex per guarded member (24 of them) and the ten
    // limit and tolerance values inline instead of boxed until first set.
    constexpr int guarded_members = 24, boxed_members = 10;
    state.counters["anchor_literal_layout_bytes"] =
        static_cast<double>(sizeof(io_item) + guarded_members * (sizeof(std::mutex) - sizeof(small_mutex)) +
                            boxed_members * (sizeof(sdk::io_data_value) - sizeof(void*)));
    state.counters["ratio_to_1536"] = static_cast<double>(run.rss_per_item) / 1536.0;
}

void BM_subscription_setup(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    worker_run run;
    double anchor_seconds = 0;
    for (auto _ : state) {
        run = subscribe_through_worker(n);
        const auto start = clock_type::now();
        std::mutex m;
        std::map<std::string, std::shared_ptr<subscriber>> plain;
        for (std::size_t i = 0; i < n; ++i) {
            std::lock_guard lock(m);
            plain.emplace("item" + std::to_string(i), std::make_shared<counting_subscriber>());
        }
        anchor_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    state.counters["setup_ms"] = run.seconds * 1e3;
    state.counters["subscribe_calls"] = static_cast<double>(run.subscribe_calls);
    state.counters["anchor_ms"] = anchor_seconds * 1e3;
    state.counters["ratio"] = anchor_seconds > 0 ? run.seconds / anchor_seconds : 0;
}

// Carries the anchor's throughput over to the server rows of the same configuration.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> copy = runs;
        for (auto& run : copy) {
            const auto name = run.benchmark_name();
            if (run.counters.find("values_per_s") == run.counters.end()) continue;
            // One iteration pushes every identifier once, spread over the threads; the rate counter of a threaded
            // run is not per wall-clock second, so it is recomputed from the wall time of one iteration.
            const auto args = name.substr(name.find('/') + 1);
            const double ids = std::stod(args);
            const double subs = std::stod(args.substr(args.find('/') + 1));
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double rate = seconds > 0 ? ids * subs / seconds : 0;
            run.counters["values_per_s"] = benchmark::Counter(rate);
            run.counters["per_thread_values_per_s"] = benchmark::Counter(rate / static_cast<double>(run.threads));
            const auto key = name.substr(name.find('/'));
            if (name.rfind("BM_push_anchor", 0) == 0)
                anchors_[key] = rate;
            else if (const auto a = anchors_.find(key); a != anchors_.end() && a->second > 0)
                run.counters["ratio"] = benchmark::Counter(rate / a->second);
        }
        ConsoleReporter::ReportRuns(copy);
    }

private:
    std::map<std::string, double> anchors_;
};

}  // namespace

int main(int argc, char** argv) {
    auto args = bench_support::arguments_without_leading_smoke(argc, argv, g_smoke);
    const std::vector<std::int64_t> id_counts =
        g_smoke ? std::vector<std::int64_t>{100} : std::vector<std::int64_t>{1000, 10000};
    for (const auto ids : id_counts)
        for (const std::int64_t subs : {1, 4})
            for (const int threads : {1, 4}) {
                auto* a = benchmark::RegisterBenchmark("BM_push_anchor", BM_push_anchor)->Args({ids, subs});
                auto* s = benchmark::RegisterBenchmark("BM_push_server", BM_push_server)->Args({ids, subs});
                for (auto* b : {a, s}) {
                    b->Threads(threads)->UseRealTime();
                    if (g_smoke) b->Iterations(2);
                }
            }
    for (const std::int64_t n : g_smoke ? std::vector<std::int64_t>{1000} : std::vector<std::int64_t>{10000, 100000})
        benchmark::RegisterBenchmark("BM_memory_per_item", BM_memory_per_item)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_subscription_setup", BM_subscription_setup)
        ->Arg(g_smoke ? 1000 : 10000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    ratio_reporter reporter;
    return bench_support::run_benchmarks(args, &reporter);
}
