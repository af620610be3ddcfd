// Sustained asynchronous log throughput into the rotating log file. Callers block once the 8192-record
// queue is full, so over a long batch the enqueue rate equals the rate the one worker writes at.

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <lumo/utils/logging/log_manager.hpp>

namespace {

void BM_AsyncLogRecords(benchmark::State& state) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("lumo-log-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        lumo::log::log_manager manager(true);
        manager.set_console_level(spdlog::level::off);
        manager.set_max_file_size(64 * 1024 * 1024);
        manager.open_log_file(dir / "kivo.log");
        auto logger = lumo::log::clone_logger(manager.logger(), "system>project>alarm");
        const int records = static_cast<int>(state.range(0));
        for (auto _ : state) {
            for (int i = 0; i < records; ++i)
                logger->info("Wrote value to item for PDS action.\n  value(): {}\n  item_alias(): {}", i,
                             "Line1.Motor");
        }
        // One log call is one record, whatever number of lines its text takes in the file (three here).
        state.SetItemsProcessed(state.iterations() * records);
        state.counters["records_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
        spdlog::shutdown();
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_AsyncLogRecords)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
