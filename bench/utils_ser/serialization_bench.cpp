// Reading a large configuration document through the record readers, against a plain parse of the same
// text. The ratio of the two is the price of the sorted object map plus the typed read with its checks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <lumo/utils/serialization.hpp>

namespace ser = lumo::serialization;

namespace bench_config {

enum class access { read, write, read_write };
constexpr auto serialization_names(ser::type_tag<access>) {
    return ser::enum_names(ser::value_name(access::read, "read"), ser::value_name(access::write, "write"),
                           ser::value_name(access::read_write, "read_write", "readWrite"));
}

struct limits {
    std::optional<double> display_min;
    std::optional<double> display_max;
    std::optional<double> warn_min;
    std::optional<double> warn_max;
    friend constexpr auto serialization_fields(ser::type_tag<limits>) {
        return ser::record<ser::key_style::camel_case>(ser::field("display_min", "displayMin", &limits::display_min),
                                                       ser::field("display_max", "displayMax", &limits::display_max),
                                                       ser::field("warn_min", "warnMin", &limits::warn_min),
                                                       ser::field("warn_max", "warnMax", &limits::warn_max));
    }
};

struct item {
    std::string alias;
    std::string source;
    std::string address;
    std::int32_t data_type = 0;
    access mode = access::read;
    std::optional<std::uint32_t> poll_interval;
    std::optional<std::string> unit;
    limits limit;
    std::vector<std::string> tags;
    std::map<std::string, std::string> properties;
    friend constexpr auto serialization_fields(ser::type_tag<item>) {
        return ser::record<ser::key_style::camel_case>(
            ser::field("alias", &item::alias), ser::field("source", &item::source),
            ser::field("address", &item::address), ser::field("data_type", "dataType", &item::data_type),
            ser::field("mode", &item::mode), ser::field("poll_interval", "pollInterval", &item::poll_interval),
            ser::field("unit", &item::unit), ser::field("limits", &item::limit), ser::field("tags", &item::tags),
            ser::field("properties", &item::properties));
    }
};

struct items_file {
    std::int64_t version = 0;
    std::vector<item> items;
    friend constexpr auto serialization_fields(ser::type_tag<items_file>) {
        return ser::record<ser::key_style::camel_case>(ser::field("version", &items_file::version),
                                                       ser::field("items", &items_file::items));
    }
};

}  // namespace bench_config

namespace {

const std::string& document(std::size_t count) {
    static std::map<std::size_t, std::string> cache;
    auto& text = cache[count];
    if (!text.empty()) return text;
    text = R"({"version":3,"items":[)";
    for (std::size_t i = 0; i < count; ++i) {
        text += fmt::format(
            R"({}{{"alias":"Line{}.Motor{}.Speed","source":"plc{}","address":"ns=2;s=DB{}.DBW{}","dataType":{},)"
            R"("mode":"{}","pollInterval":{},"unit":"rpm","limits":{{"displayMin":0,"displayMax":{}.5,)"
            R"("warnMin":null,"warnMax":{}}},"tags":["motor","line{}","speed"],)"
            R"("properties":{{"description":"Speed of motor {}","owner":"maintenance","area":"hall {}"}}}})",
            i ? "," : "", i / 10, i % 10, i % 4, i % 100, i * 2, i % 12, i % 3 ? "read" : "readWrite", 100 + i % 900,
            1000 + i, 900 + i, i / 10, i, i % 7);
    }
    text += "]}";
    return text;
}

void BM_ReadRecords(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto doc = lumo::json::parse(text);
        bench_config::items_file file;
        ser::read_or_throw(doc, file);
        benchmark::DoNotOptimize(file.items.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["items"] = static_cast<double>(state.range(0));
}

// The typed read alone, from an already parsed document.
void BM_TypedReadOnly(benchmark::State& state) {
    const auto doc = lumo::json::parse(document(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        bench_config::items_file file;
        ser::read_or_throw(doc, file);
        benchmark::DoNotOptimize(file.items.data());
    }
}

void BM_ParseLumoJsonOnly(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = lumo::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PlainNlohmannParse(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteRecords(benchmark::State& state) {
    bench_config::items_file file;
    ser::read_or_throw(lumo::json::parse(document(static_cast<std::size_t>(state.range(0)))), file);
    for (auto _ : state) {
        auto text = ser::serialize(file).dump();
        benchmark::DoNotOptimize(text.data());
    }
}

}  // namespace

BENCHMARK(BM_ReadRecords)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedReadOnly)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLumoJsonOnly)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Arg(20000)->Unit(benchmark::kMillisecond);
