// The awaitable promise's round trip (a job on the coroutine's executor settles it, the coroutine resumes through
// its executor) against a plain post round trip (co_await post) on the same context. Goal: at most 2x the time.
// Also the access-rights computation with 10 groups and 3 realms against the same lookups with the names known.

#include <filesystem>

#include <unistd.h>

#include <spdlog/sinks/null_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>

#include "bench_main.hpp"

namespace asio = boost::asio;

namespace {

constexpr int batch = 1000;

void BM_promise_round_trip(benchmark::State& state) {
    asio::io_context ctx;
    for (auto _ : state) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < batch; ++i) {
                    lumo::utils::awaitable_promise<int> p;
                    auto f = p.get_future();
                    asio::post(ctx, [&p, i] { p.set_value(int{i}); });
                    benchmark::DoNotOptimize(co_await f.async_wait());
                }
            },
            asio::detached);
        ctx.run();
        ctx.restart();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_post_round_trip(benchmark::State& state) {
    asio::io_context ctx;
    for (auto _ : state) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < batch; ++i) co_await asio::post(ctx, asio::use_awaitable);
            },
            asio::detached);
        ctx.run();
        ctx.restart();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_promise_round_trip)->UseRealTime();
BENCHMARK(BM_post_round_trip)->UseRealTime();

// ---- access rights ----------------------------------------------------------------------------------------

struct rights_list {
    std::map<std::string, std::int32_t, std::less<>> entries;
    std::int32_t get(std::string_view name) const {
        const auto it = entries.find(name);
        return it == entries.end() ? 0 : it->second;
    }
};

struct access_fixture {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kivo-access-bench-" + std::to_string(::getpid()));
    std::unique_ptr<lumo::kivo::authentication_manager> manager;
    lumo::kivo::user_info user;
    rights_list list;
    std::vector<std::string> names;

    access_fixture() {
        std::filesystem::create_directories(dir);
        auto env = std::make_shared<lumo::kivo::realm_environment>();
        env->config_directory = dir;
        env->plugin_directory = KIVO_PLUGIN_DIR;
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        manager = std::make_unique<lumo::kivo::authentication_manager>(
            lumo::kivo::authentication_scope{logger, nullptr, dir, nullptr, env});
        for (const char* name : {"a", "b"}) {
            lumo::iosdk::v2::config::store c;
            c.set("argon2.memory_cost", lumo::iosdk::v2::io_value(64ll));
            c.set("argon2.iterations", lumo::iosdk::v2::io_value(1ll));
            std::error_code ec;
            manager->load_realm(name, "user_db_realm", std::nullopt, std::nullopt, std::move(c), 1, false, ec);
        }
        const auto realms = manager->realms();  // 3: a, b, builtin
        user.username = "someone";
        for (int i = 0; i < 10; ++i) {
            const lumo::iosdk::v2::guid g{42, static_cast<std::uint64_t>(i)};
            const std::string name = "group-" + std::to_string(i);
            realms[static_cast<std::size_t>(i) % realms.size()]->cache_group_name(g, name);
            user.groups.emplace_back(g, name, "");
            names.push_back(name);
            list.entries[name] = 1 << (i % 4);
        }
        list.entries["@all"] = 1;
        list.entries["@user"] = 2;
        user.roles.set("operator", lumo::iosdk::v2::auth_role_access::write);
    }
    ~access_fixture() {
        manager.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

access_fixture& access() {
    static access_fixture f;
    return f;
}

void BM_get_access_rights(benchmark::State& state) {
    auto& f = access();
    for (auto _ : state) benchmark::DoNotOptimize(f.manager->get_access_rights(f.user, f.list, "operator"));
}

void BM_access_rights_names_known(benchmark::State& state) {
    auto& f = access();
    const lumo::kivo::access_subject subject{f.names, true, false};
    for (auto _ : state) {
        const std::uint32_t role = f.user.roles.get("operator").bits();
        benchmark::DoNotOptimize(
            lumo::kivo::combine_access_rights([&](std::string_view n) { return f.list.get(n); }, subject, role));
    }
}

BENCHMARK(BM_get_access_rights);
BENCHMARK(BM_access_rights_names_known);

}  // namespace

int main(int argc, char** argv) {
    access();
    return auth_bench::run_with_ratios(argc, argv,
                                       {{"BM_promise_round_trip/real_time", "BM_post_round_trip/real_time"},
                                        {"BM_get_access_rights", "BM_access_rights_names_known"}});
}
