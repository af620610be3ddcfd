#pragma once

// The command lines of the Google Benchmark programs: "--smoke" (a run of seconds that only shows the benchmark
// still works) taken out or turned into the shortest minimal time, and the run of what was registered.

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

// The arguments with every "--smoke" turned into the shortest minimal time; `smoke` also when a minimal time under
// 10 ms was asked for.
inline std::vector<char*> arguments_with_smoke_time(int argc, char** argv, bool& smoke) {
    static char smoke_time[] = "--benchmark_min_time=0.001";
    std::vector<char*> args(argv, argv + argc);
    for (auto& arg : args) {
        const std::string_view a(arg);
        if (a == "--smoke") {
            smoke = true;
            arg = smoke_time;
        } else if (a.starts_with("--benchmark_min_time=") &&
                   std::strtod(arg + std::strlen("--benchmark_min_time="), nullptr) < 0.01) {
            smoke = true;
        }
    }
    return args;
}

// The arguments without a "--smoke" right after the program's name; `smoke` when it was there.
inline std::vector<char*> arguments_without_leading_smoke(int argc, char** argv, bool& smoke) {
    std::vector<char*> args(argv, argv + argc);
    if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
        smoke = true;
        args.erase(args.begin() + 1);
    }
    return args;
}

// Runs the registered benchmarks with `args` (the display reporter by default); the program's exit status.
inline int run_benchmarks(std::vector<char*>& args, benchmark::BenchmarkReporter* reporter = nullptr) {
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_support
