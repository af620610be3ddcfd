#pragma once

// A main for the authentication benchmarks: runs them, then prints each measured/anchor pair as a ratio of
// throughput (anchor time / measured time). "--smoke" runs every benchmark briefly, only to prove it works.

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace auth_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// pairs: {measured name, anchor name}; names as the benchmark library prints them.
inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<char*> args(argv, argv + argc);
    static char smoke_time[] = "--benchmark_min_time=0.001";
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (std::strcmp(*it, "--smoke") == 0) {
            *it = smoke_time;
            break;
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& [measured, anchor] : pairs) {
        const auto m = reporter.times.find(measured);
        const auto a = reporter.times.find(anchor);
        if (m == reporter.times.end() || a == reporter.times.end() || m->second <= 0) continue;
        std::printf("ratio %-45s / %-45s = %.1f %% of the anchor's throughput\n", measured.c_str(), anchor.c_str(),
                    100.0 * a->second / m->second);
    }
    return 0;
}

}  // namespace auth_bench
