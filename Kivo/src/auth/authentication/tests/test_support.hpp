#pragma once

#include <future>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/test/temp_dir.hpp>

namespace auth_test {

// Runs one operation to its end on a context of its own.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    ctx.run();
    return f.get();
}

inline std::shared_ptr<spdlog::logger> quiet_logger() {
    auto l = std::make_shared<spdlog::logger>("auth", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::trace);
    return l;
}

struct manager_fixture {
    lumo::test::temp_dir dir{"kivo_auth_"};
    std::shared_ptr<lumo::kivo::records::memory_record_sink> records =
        std::make_shared<lumo::kivo::records::memory_record_sink>();

    lumo::kivo::authentication_scope scope(const std::filesystem::path& plugins = KIVO_AUTH_TEST_PLUGIN_DIR) {
        auto env = std::make_shared<lumo::kivo::realm_environment>();
        env->config_directory = dir.path();
        env->plugin_directory = plugins;
        return {quiet_logger(), records, dir.path(), nullptr, env};
    }
    std::unique_ptr<lumo::kivo::authentication_manager> make() {
        return std::make_unique<lumo::kivo::authentication_manager>(scope());
    }
};

// A test realm configuration.
inline lumo::iosdk::v2::config::store realm_config(long long complete = 0, long long mfa_state = 0, long long trust = 0,
                                                   long long delay_ms = 0) {
    lumo::iosdk::v2::config::store c;
    c.set("complete", lumo::iosdk::v2::io_value(complete));
    c.set("mfa_state", lumo::iosdk::v2::io_value(mfa_state));
    c.set("trust", lumo::iosdk::v2::io_value(trust));
    c.set("delay_ms", lumo::iosdk::v2::io_value(delay_ms));
    return c;
}

}  // namespace auth_test
