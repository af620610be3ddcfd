// How long the ignore test of one path takes for a pattern set built to make a backtracking matcher explode,
// against an ordinary set of the same size on the same paths. Compare BM_pathological / BM_ordinary (the anchor):
// the ratio stays small and grows at most polynomially with the path length (the argument).

#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string path_of(std::int64_t length) {
    std::string path;
    while (static_cast<std::int64_t>(path.size()) < length) path += "aaaaaaa/";
    path.resize(static_cast<std::size_t>(length));
    return path;
}

void run(benchmark::State& state, const char* lines) {
    lumo::kivo::ignore_patterns set;
    if (!set.from_lines(lines)) state.SkipWithError("the patterns do not parse");
    const auto path = path_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(set.is_ignored_relative(path, false));
}

void BM_ordinary(benchmark::State& state) { run(state, "*.log\nbuild/\n/userdata\nnode_modules\n!keep.log"); }
void BM_pathological(benchmark::State& state) {
    run(state, "*a*a*a*a*a*a*a*a*a*a*a*a*b\n**/**/**/**/**/**/**/z\na?a?a?a?a?a?a?a?c\n**a**a**a**a**d\n!x");
}

BENCHMARK(BM_ordinary)->Arg(64)->Arg(256);
BENCHMARK(BM_pathological)->Arg(64)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
