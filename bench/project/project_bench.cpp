// Loading and unloading a project folder whose items all come from the built-in simulation, against the time to
// parse its "items.json" alone (read the file, parse the JSON, build the item configuration) in the same
// iteration. The folder is generated in a temporary directory: "storage.json", "velmo.json",
// "config/extensions.json" with one simulation source and "config/items.json" with n items and n simulation
// variables. Counters: load and unload time, the anchor, their ratios, the growth of the resident set size while
// the project is loaded (in total and per item) and what of it is still resident after the unload.
//
// `--smoke` (or a minimal time below 0.01 s, as the test script's smoke run passes) runs a small project.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_files/item_config.hpp>

#include "../support/benchmark_main.hpp"

namespace {

using namespace lumo::kivo;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

bool g_smoke = false;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void write_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The resident set size of the process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A project folder of n simulated items: a third each sine, ramp and increment, polled and changing once a second.
fs::path make_project(const fs::path& root, std::size_t n) {
    const auto folder = root / fmt::format("p{}", n);
    write_file(folder / "storage.json", R"({"baseId": "{5A7C3E19-2B4D-4F60-8E1A-9C3D5B7F0A24}", "layoutVersion": 3})");
    write_file(folder / "velmo.json", R"({"description": "Generated for a benchmark.", "name": "bench"})");
    write_file(
        folder / "config" / "extensions.json",
        R"({"authenticationRealms": [], "extensions": [{"name": "Internal", "libraryPath": "internal:simulation",)"
        R"( "type": "io",)"
        R"( "configuration": {}}], "version": 0})");
    std::string items = "{\n\"items\": [\n";
    std::string variables;
    static constexpr const char* functions[] = {"sine", "ramp", "increment"};
    for (std::size_t i = 0; i < n; ++i) {
        const auto* function = functions[i % 3];
        const char* sep = i + 1 < n ? ",\n" : "\n";
        items +=
            fmt::format(R"({{"alias": "item{:06d}", "plcIdentifier": {{"node": "v{:06d}"}}, "ioSource": "Internal", )"
                        R"("interval": 1000}}{})",
                        i, i, sep);
        variables += fmt::format(
            R"({{"plcIdentifier": {{"node": "v{:06d}"}}, "dataType": "{}", "function": "{}", {}"interval": 1000, )"
            R"("limits": {{"lower": 0, "upper": 100}}}}{})",
            i, i % 3 == 0 ? "double" : "i32", function, i % 3 == 1 ? R"("parameters": [1], )" : "", sep);
    }
    items += "],\n\"simulationVariables\": [\n" + variables + "],\n\"version\": 0\n}\n";
    write_file(folder / "config" / "items.json", items);
    return folder;
}

// The anchor: what reading the item configuration costs on its own. Returns the number of items read.
std::size_t parse_items(const fs::path& folder) {
    const auto text = read_file(folder / "config" / "items.json");
    const auto config = item_config::from_json(lumo::json::parse(text));
    return config.items.size();
}

struct scratch_root {
    fs::path path = fs::temp_directory_path() / fmt::format("kivo-project-bench-{}", ::getpid());
    scratch_root() { fs::create_directories(path); }
    ~scratch_root() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_project_load(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    scratch_root root;
    const auto folder = make_project(root.path, n);
    boost::asio::thread_pool pool(2);
    command_registry registry;
    auto logger = std::make_shared<spdlog::logger>("P:BNCH", std::make_shared<spdlog::sinks::null_sink_mt>());
    double load = 0, unload = 0, parse = 0, rss = 0, retained = 0;
    for (auto _ : state) {
        const auto p0 = clock_type::now();
        const auto parsed = parse_items(folder);
        const auto p1 = clock_type::now();
        if (parsed != n) {
            state.SkipWithError("items.json did not parse to every item");
            return;
        }
        parse += seconds_between(p0, p1);

        ::malloc_trim(0);
        const auto rss_before = resident_bytes();
        Project::settings s;
        s.name = "bench";
        s.id = "BNCH";
        s.directory = folder;
        s.update_executor = pool.get_executor();
        s.cipher = std::make_shared<option_cipher>();
        s.commands = &registry;
        const auto t0 = clock_type::now();
        auto project = Project::create(std::move(s), manager_with_logger{logger, nullptr},
                                       std::make_shared<records::memory_record_sink>(), nullptr);
        try {
            project->load(false);
        } catch (const std::exception& e) {
            state.SkipWithError((std::string("load failed: ") + e.what()).c_str());
            return;
        }
        const auto t1 = clock_type::now();
        rss += static_cast<double>(resident_bytes()) - static_cast<double>(rss_before);
        {
            // The items are live: the last one reads through the simulation.
            std::error_code error;
            project->io_server()->read_item_value(fmt::format("item{:06d}", n - 1), error);
            if (error) {
                state.SkipWithError(("the simulated item does not read: " + error.message()).c_str());
                return;
            }
        }
        const auto u0 = clock_type::now();
        // Unloading: the I/O worker and sources stop, the API manager shuts down, then the project goes, here on a
        // thread that is none of its own.
        project->stop();
        project.reset();
        const auto t2 = clock_type::now();
        ::malloc_trim(0);
        retained += static_cast<double>(resident_bytes()) - static_cast<double>(rss_before);
        load += seconds_between(t0, t1);
        unload += seconds_between(u0, t2);
        state.SetIterationTime(seconds_between(t0, t1));
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load / iterations * 1e3;
    state.counters["unload_ms"] = unload / iterations * 1e3;
    state.counters["anchor_parse_ms"] = parse / iterations * 1e3;
    state.counters["load_ratio"] = parse > 0 ? load / parse : 0;
    state.counters["unload_ratio"] = parse > 0 ? unload / parse : 0;
    state.counters["rss_mib"] = rss / iterations / (1024.0 * 1024.0);
    state.counters["rss_bytes_per_item"] = rss / iterations / static_cast<double>(n);
    state.counters["rss_kept_after_unload_mib"] = retained / iterations / (1024.0 * 1024.0);
    pool.join();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = bench_support::arguments_with_smoke_time(argc, argv, g_smoke);
    const std::vector<std::int64_t> sizes =
        g_smoke ? std::vector<std::int64_t>{1000} : std::vector<std::int64_t>{10000, 100000};
    for (const auto n : sizes)
        benchmark::RegisterBenchmark("BM_project_load", BM_project_load)
            ->Arg(n)
            ->Iterations(g_smoke ? 1 : 3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return bench_support::run_benchmarks(args);
}
