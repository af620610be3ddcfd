// One JSON object with many members, parsed and built with lumo::json (members kept in key order) and with
// plain nlohmann::json as the anchor. Each lumo row times both types alternately in the same loop and reports
// the ratio lumo / nlohmann as the counter "x_nlohmann"; the plain nlohmann rows show the anchor alone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <lumo/utils/serialization/json.hpp>

namespace {

// Member names in a shuffled order, so that no container sees them sorted.
const std::vector<std::string>& keys(std::size_t count) {
    static std::map<std::size_t, std::vector<std::string>> cache;
    auto& names = cache[count];
    if (names.empty()) {
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) names.push_back("member_" + std::to_string(i));
        std::mt19937 random(20261217);
        std::shuffle(names.begin(), names.end(), random);
    }
    return names;
}

const std::string& object_text(std::size_t count) {
    static std::map<std::size_t, std::string> cache;
    auto& text = cache[count];
    if (text.empty()) {
        text = "{";
        std::size_t i = 0;
        for (const auto& name : keys(count)) {
            if (i != 0) text += ',';
            text += '"' + name + "\":" + std::to_string(i++);
        }
        text += '}';
    }
    return text;
}

using clock_type = std::chrono::steady_clock;

template <class F>
double seconds_of(F&& f) {
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

template <class Json>
Json build(const std::vector<std::string>& names) {
    Json j = Json::object();
    int i = 0;
    for (const auto& name : names) j[name] = i++;
    return j;
}

// Times `lumo` as the row's time and `anchor` beside it, alternately, and reports their ratio.
template <class Lumo, class Anchor>
void timed_against_anchor(benchmark::State& state, Lumo&& lumo, Anchor&& anchor) {
    double lumo_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        const double t = seconds_of(lumo);
        state.SetIterationTime(t);
        lumo_total += t;
        anchor_total += seconds_of(anchor);
    }
    state.counters["x_nlohmann"] = anchor_total > 0 ? lumo_total / anchor_total : 0.0;
    state.counters["members"] = static_cast<double>(state.range(0));
}

void BM_ParseObjectLumo(benchmark::State& state) {
    const auto& text = object_text(static_cast<std::size_t>(state.range(0)));
    timed_against_anchor(
        state,
        [&] {
            auto doc = lumo::json::parse(text);
            benchmark::DoNotOptimize(doc);
        },
        [&] {
            auto doc = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(doc);
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseObjectNlohmann(benchmark::State& state) {
    const auto& text = object_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BuildObjectLumo(benchmark::State& state) {
    const auto& names = keys(static_cast<std::size_t>(state.range(0)));
    timed_against_anchor(
        state,
        [&] {
            auto doc = build<lumo::json>(names);
            benchmark::DoNotOptimize(doc);
        },
        [&] {
            auto doc = build<nlohmann::json>(names);
            benchmark::DoNotOptimize(doc);
        });
}

}  // namespace

BENCHMARK(BM_ParseObjectLumo)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectNlohmann)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildObjectLumo)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
