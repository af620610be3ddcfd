// BM_project_load/<parallel>: time to load a project of 20 sources of the test plug-in (library loaded, factory,
// backend context, configuration, connection, registration), sequential (0) and parallel connect (1). Anchor: 20
// bare dlopen/dlsym/dlclose cycles of the same library, timed in the same run; ratio = load / anchor.
// BM_read_sync_plugin: one blocking read_sync of one identifier through a source of the loaded plug-in. Anchor: the
// same call through a source of an in-process extension, timed in the same run; ratio = plug-in / in-process.
// direct_ns: the plug-in's read_sync called straight through its interface; ratio_direct = through the source / direct.
// The error result of each call shares the source's library handle: no dlopen happens per result.
//
// "--smoke" (first argument) runs every benchmark once.

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <lumo/kivo/io_test/fake_extension.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>

#include "../support/benchmark_main.hpp"

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;
using clock_type = std::chrono::steady_clock;

bool g_smoke = false;
constexpr int source_count = 20;

class bench_host final : public io_server_host {
public:
    std::string name() const override { return "bench"; }
    item_access_right_list get_default_item_access() const override { return {}; }
    item_access_right_list get_group_rights(std::string_view, std::error_code&) const override { return {}; }
};

struct project {
    std::shared_ptr<bench_host> host = std::make_shared<bench_host>();
    std::shared_ptr<io_server> server;
    std::shared_ptr<shared_extension_config> definitions = std::make_shared<shared_extension_config>();
    std::unique_ptr<io_extension_loader> loader;

    explicit project(bool parallel) {
        auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        io_server::options opts;
        opts.parallel_extension_connect = parallel;
        server = std::make_shared<io_server>(host, manager_with_logger{log, nullptr},
                                             std::make_shared<records::memory_record_sink>(),
                                             std::make_shared<shared_item_config>(), opts);
        io_extension_loader::settings s;
        s.plugin_directory = KIVO_BENCH_PLUGIN_DIR;
        s.cipher = std::make_shared<option_cipher>(option_cipher{std::string(16, 'k'), std::string(16, 'i'), 0});
        loader = std::make_unique<io_extension_loader>(server, definitions, std::move(s));
        definitions->config.extensions.clear();
    }
    ~project() {
        server->remove_all_sources();
        loader.reset();
    }
    void define(int n) {
        for (int i = 0; i < n; ++i) {
            extension_config::extension_t d;
            d.name = "source" + std::to_string(i);
            d.library_path = "kivo_host_test_plugin";
            d.type = extension_config::extension_t::type_t::io;
            definitions->config.extensions.push_back(d);
        }
    }
};

double anchor_dlopen_us(int n) {
    const std::string file = std::string(KIVO_BENCH_PLUGIN_DIR) + "/libkivo_host_test_plugin.so";
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        benchmark::DoNotOptimize(dlsym(h, "CreateIoInstance2"));
        dlclose(h);
    }
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

void BM_project_load(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    const double anchor = anchor_dlopen_us(source_count);
    double total_us = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<project>(parallel);
        p->define(source_count);
        state.ResumeTiming();
        const auto start = clock_type::now();
        std::error_code ec;
        p->loader->load_all_io_sources(ec);
        total_us += std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
        ++runs;
        state.PauseTiming();
        if (p->server->list_sources().size() != source_count) state.SkipWithError("not every source loaded");
        p.reset();
        state.ResumeTiming();
    }
    const double load_us = total_us / static_cast<double>(std::max<std::int64_t>(runs, 1));
    state.counters["load_us"] = load_us;
    state.counters["anchor_us"] = anchor;
    state.counters["ratio"] = load_us / anchor;
}

template <class Source>
double read_ns(Source& source, int n) {
    const sdk::plc_identifier id("v");
    const sdk::utility::data_view<const sdk::plc_identifier> ids(&id, 1);
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        sdk::read_result result(ids);
        benchmark::DoNotOptimize(source.read_sync(ids, result));
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / n;
}

void BM_read_sync_plugin(benchmark::State& state) {
    project p(false);
    p.define(1);
    std::error_code ec;
    p.loader->load_all_io_sources(ec);
    auto plugin = p.server->find_source("source0");
    if (!plugin) {
        state.SkipWithError("plug-in source did not load");
        return;
    }
    auto fake = lumo::kivo::io_test::fake_extension::create();
    auto in_process = p.server->make_source("fake", fake);
    fake->set_value(sdk::plc_identifier("v"), sdk::io_data_value(sdk::io_value(42), sdk::io_timestamp(1),
                                                                 sdk::io_data_value::value_quality::good));
    const int anchor_n = g_smoke ? 10 : 100000;
    const double anchor = read_ns(*in_process, anchor_n);
    const sdk::plc_identifier id("v");
    const sdk::utility::data_view<const sdk::plc_identifier> ids(&id, 1);
    for (auto _ : state) {
        sdk::read_result result(ids);
        benchmark::DoNotOptimize(plugin->read_sync(ids, result));
    }
    const double measured = read_ns(*plugin, anchor_n);
    // The plug-in's own read_sync called directly through its interface: the bare cost of crossing into the module.
    const double direct = read_ns(*plugin->extension(), anchor_n);
    state.counters["plugin_ns"] = measured;
    state.counters["anchor_ns"] = anchor;
    state.counters["ratio"] = measured / anchor;
    state.counters["direct_ns"] = direct;
    state.counters["ratio_direct"] = measured / direct;
    in_process.reset();
    fake->flush();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = bench_support::arguments_without_leading_smoke(argc, argv, g_smoke);
    for (const int parallel : {0, 1}) {
        auto* b = benchmark::RegisterBenchmark("BM_project_load", BM_project_load)
                      ->Arg(parallel)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
        b->Iterations(g_smoke ? 1 : 20);
    }
    auto* r = benchmark::RegisterBenchmark("BM_read_sync_plugin", BM_read_sync_plugin)->UseRealTime();
    if (g_smoke) r->Iterations(10);
    return bench_support::run_benchmarks(args);
}
