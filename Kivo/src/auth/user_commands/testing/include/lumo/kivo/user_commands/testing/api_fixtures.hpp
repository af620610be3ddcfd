#pragma once

// In-process fixtures of the user and admin command tests and the login benchmark: a project as the command trees
// see it, a client of an API manager behind a fake session, and an authentication manager with its realm.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo::testing {

// A project that is not a workspace and is past its initialization: its name and its API manager.
struct fixture_project final : api::project_services {
    std::string project_name = "line";
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

// One client of an API manager: requests go in as text frames, the fake session captures what comes back.
struct api_client {
    std::shared_ptr<client_context> client;
    std::unique_ptr<fake_session> fake;
    std::uint64_t next_id = 1;

    std::uint64_t send(std::string_view cmd, const lumo::json& data) {
        const auto id = next_id++;
        fake->receive(lumo::json{{"id", id}, {"cmd", cmd}, {"data", data}}.dump());
        return id;
    }
    // The answer of request `id`, looked for among all frames so far (answers may come in any order; events are
    // passed over); null when none came in time.
    lumo::json answer(std::uint64_t id) {
        for (std::size_t seen = 0;; ++seen) {
            if (!fake->wait_for_frames(seen + 1)) return nullptr;
            auto frame = lumo::json::parse(fake->frames()[seen]);
            if (frame.value("id", lumo::json()) == id && frame["cmd"] != "kivo.event") return frame;
        }
    }
    lumo::json call(std::string_view cmd, const lumo::json& data = nullptr) { return answer(send(cmd, data)); }
};

// `client` behind a new fake session.
inline std::unique_ptr<api_client> attach_client(std::shared_ptr<client_context> client) {
    auto c = std::make_unique<api_client>();
    c->fake = std::make_unique<fake_session>(client);
    c->client = std::move(client);
    return c;
}

// [category, errc] of an answer's error; null when it has none.
inline lumo::json error_of(const lumo::json& frame) {
    if (frame["error"].is_null()) return nullptr;
    return lumo::json::array({frame["error"]["category"], frame["error"]["errc"]});
}

// An authentication manager keeping its keys and realm files in `dir`, with the realm plug-ins of `plugin_dir`.
inline std::unique_ptr<authentication_manager> make_authentication_manager(
    std::shared_ptr<spdlog::logger> logger, std::shared_ptr<records::record_sink> records,
    const std::filesystem::path& dir, const std::filesystem::path& plugin_dir) {
    auto env = std::make_shared<realm_environment>();
    env->config_directory = dir;
    env->plugin_directory = plugin_dir;
    return std::make_unique<authentication_manager>(
        authentication_scope{std::move(logger), std::move(records), dir, nullptr, std::move(env)});
}

// Loads the user-database realm as "internal" with the argon2 costs given and the other `settings`.
inline std::error_code load_user_db_realm(authentication_manager& manager, long long memory_cost, long long iterations,
                                          iosdk::v2::config::store settings = {}) {
    settings.set("argon2.memory_cost", iosdk::v2::io_value(memory_cost));
    settings.set("argon2.iterations", iosdk::v2::io_value(iterations));
    std::error_code ec;
    manager.load_realm("internal", "user_db_realm", std::nullopt, std::nullopt, std::move(settings), 0, true, ec);
    return ec;
}

}  // namespace lumo::kivo::testing
