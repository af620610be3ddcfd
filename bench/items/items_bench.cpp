// The item list and item changes against anchors measured in the same run.
//
// BM_list_first_fragment/<n>/<query>: one item.list request over n definitions up to its first fragment written
// as JSON (query 0: no filter; 1: a LIKE filter on the alias with two sort keys). Counters: ms to the first
// fragment, bytes_per_entry (bytes the request holds per listed entry after it prepared its answer) and ratio
// (time / anchor), the anchor being one copy of all n definitions in their API form (the least any list does).
// BM_reads_alone / BM_reads_with_sets: 4 threads reading uncached items through the I/O server (each read builds
// the live item from its definition under the item configuration's mutex), alone and beside 4 threads changing
// definitions with item.set's operation; reads_per_s, and on the second row ratio = its rate / the first's.
//
// "--smoke" (first argument) runs everything once with small sizes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <lumo/kivo/io_test/fake_extension.hpp>
#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/project/project.hpp>

#include "../support/benchmark_main.hpp"

// Live heap bytes: the replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// The library's nothrow forms (std::stable_sort's buffer) must pair with the delete above as well.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;
namespace item = kivoshell3::item;

bool g_smoke = false;

struct fixture {
    std::shared_ptr<Project> project;
    io_test::fake_extension::ptr source;

    explicit fixture(std::int64_t n) {
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        Project::settings s;
        s.name = "bench";
        project = Project::create(std::move(s), manager_with_logger{logger, nullptr},
                                  std::make_shared<records::memory_record_sink>(), nullptr);
        source = io_test::fake_extension::create(io_test::all_features);
        const auto& server = project->io_server();
        server->add_source(server->make_source("plc", source));
        source->set_connectivity(sdk::connectivity_state::connected);
        source->flush();
        auto& items = *project->item_config();
        std::lock_guard lock(items.mutex);
        for (std::int64_t i = 0; i < n; ++i) {
            item_t d;
            d.alias = fmt::format("Area{}.Tank{:06}", i % 10, i);
            d.plc_identifier = sdk::plc_identifier(d.alias);
            d.io_source = i % 3 ? "plc" : "other";
            d.interval = std::chrono::milliseconds(100 + i % 7);
            d.label = fmt::format("Tank {}", i);
            d.display_limits = item_t::limits_t{std::int64_t{0}, std::int64_t{100}};
            d.attributes["zone"] = sdk::io_value(std::string_view(i % 2 ? "north" : "south"));
            items.config.items.insert(std::move(d));
        }
    }
    ~fixture() {
        project->stop();
        source->flush();
    }
};

kivoshell3::filter_parameters query(std::int64_t kind) {
    kivoshell3::filter_parameters p;
    if (kind == 0) return p;
    lumo::sql_column_filter column;
    column.column = std::string("alias");
    lumo::sql_column_filter::clause like;
    like.op = lumo::sql_column_filter::operators::like;
    like.value = std::string("area3.%3");
    column.clauses.push_back(std::move(like));
    p.filter.emplace();
    p.filter->clauses.push_back(std::move(column));
    p.sort.emplace();
    p.sort->push_back({"server", lumo::sql_orderby_clause::sort_direction::asc});
    p.sort->push_back({"label", lumo::sql_orderby_clause::sort_direction::desc});
    return p;
}

void BM_list_first_fragment(benchmark::State& state) {
    const auto n = state.range(0);
    fixture f(n);
    const auto parameters = query(state.range(1));
    const auto manager = make_item_manager(*f.project);

    // Anchor: the best of a few copies of every definition.
    double anchor_s = 1e9;
    for (int i = 0; i < (g_smoke ? 1 : 5); ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.get_items());
        anchor_s = std::min(anchor_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    double bytes_per_entry = 0;
    std::size_t entries = 0;
    {
        const auto before = g_live_bytes.load();
        item::list_handler handler(f.project);
        std::error_code ec;
        handler.prepare(parameters, ec);
        const auto held = g_live_bytes.load() - before;
        item::list_result first;
        handler.next_fragment(first);
        entries = first.items.size();
        std::int64_t total = first.total_count;
        if (total > 0) bytes_per_entry = static_cast<double>(held) / static_cast<double>(total);
    }

    double total_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        item::list_handler handler(f.project);
        std::error_code ec;
        handler.prepare(parameters, ec);
        item::list_result fragment;
        handler.next_fragment(fragment);
        lumo::json j;
        item::to_json(j, fragment);
        benchmark::DoNotOptimize(j.dump());
        total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_request = total_s / static_cast<double>(state.iterations());
    state.counters["first_fragment_ms"] = per_request * 1e3;
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes_per_entry"] = bytes_per_entry;
    state.counters["anchor_ms"] = anchor_s * 1e3;
    state.counters["ratio"] = per_request / anchor_s;
}

// Shared by the threads of one contention row.
std::unique_ptr<fixture> g_contention;
constexpr std::int64_t contention_items = 2000;

void contention(benchmark::State& state, bool with_sets) {
    if (state.thread_index() == 0) g_contention = std::make_unique<fixture>(contention_items);
    // Google Benchmark lines the threads up before the first iteration.
    const bool setter = with_sets && state.thread_index() >= 4;
    std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
    std::int64_t reads = 0;
    for (auto _ : state) {
        auto& f = *g_contention;
        const auto alias = fmt::format("Area{}.Tank{:06}", i % 10, i % contention_items);
        ++i;
        if (setter) {
            auto manager = make_item_manager(*f.project);
            item_change change;
            change.label = column_value(fmt::format("L{}", i));
            change.interval = std::chrono::milliseconds(100 + i % 5);
            std::error_code ec;
            manager.set_item(alias, change, ec);
        } else {
            std::vector<io_server::item_request> requests;
            requests.emplace_back(alias);
            f.project->io_server()->read_items(requests);
            benchmark::DoNotOptimize(requests);
            ++reads;
        }
    }
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) g_contention.reset();
}

void BM_reads_alone(benchmark::State& state) { contention(state, false); }
void BM_reads_with_sets(benchmark::State& state) { contention(state, true); }

// Adds the ratio of the contended read rate to the one measured alone.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> copy = runs;
        for (auto& run : copy) {
            const auto it = run.counters.find("reads_per_s");
            if (it == run.counters.end()) continue;
            const double rate = it->second.value;
            if (run.benchmark_name().starts_with("BM_reads_alone"))
                alone_ = rate;
            else if (alone_ > 0)
                run.counters["ratio"] = benchmark::Counter(rate / alone_);
        }
        ConsoleReporter::ReportRuns(copy);
    }

private:
    double alone_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto args = bench_support::arguments_without_leading_smoke(argc, argv, g_smoke);
    for (const std::int64_t n : g_smoke ? std::vector<std::int64_t>{1000} : std::vector<std::int64_t>{10000, 100000})
        for (const std::int64_t kind : {0, 1}) {
            auto* b = benchmark::RegisterBenchmark("BM_list_first_fragment", BM_list_first_fragment)
                          ->Args({n, kind})
                          ->Unit(benchmark::kMillisecond);
            if (g_smoke) b->Iterations(1);
        }
    auto* alone = benchmark::RegisterBenchmark("BM_reads_alone", BM_reads_alone)->Threads(4)->UseRealTime();
    auto* mixed = benchmark::RegisterBenchmark("BM_reads_with_sets", BM_reads_with_sets)->Threads(8)->UseRealTime();
    for (auto* b : {alone, mixed}) {
        if (g_smoke)
            b->Iterations(10);
        else
            b->MinTime(0.5);
    }
    ratio_reporter reporter;
    return bench_support::run_benchmarks(args, &reporter);
}
