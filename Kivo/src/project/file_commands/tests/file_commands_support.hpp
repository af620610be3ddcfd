#pragma once

// What the "fs" command tests share: a project with no more than the command tree needs, its assets area with the
// "fs" commands over it, and files laid out in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/file_commands/file_commands.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/test/temp_dir.hpp>

namespace file_commands_support {

struct plain_project final : lumo::kivo::api::project_services {
    std::string project_name = "demo";
    bool workspace = false;
    std::shared_ptr<lumo::kivo::api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return workspace; }
    std::shared_ptr<lumo::kivo::api::api_manager> api() const override { return manager; }
};

inline void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    lumo::test::write_file(file, text);
}

// The client is logged in as "designer", a member of "@user".
inline void log_in(lumo::kivo::client_context& client) {
    lumo::kivo::user_info user;
    user.username = "designer";
    user.groups.push_back({{}, "@user", ""});
    client.set_user(std::move(user));
    client.set_login_state(lumo::kivo::client_context::login_state::logged_in);
}

// "category:errc" of a response frame's error, "" for success.
inline std::string error_of(const lumo::json& frame) {
    if (frame["error"].is_null()) return "";
    return frame["error"]["category"].get<std::string>() + ":" + std::to_string(frame["error"]["errc"].get<int>());
}

// A project tree whose "fs" commands work on a fresh assets area; every path of it is granted to "@user".
class assets_test : public ::testing::Test {
protected:
    explicit assets_test(bool workspace) : workspace_(workspace) {}

    void SetUp() override {
        using namespace lumo::kivo;
        assets = tmp / "project" / "assets";
        std::filesystem::create_directories(assets);
        kivoshell3::register_file_commands(registry, [this](api::project_services&) { return assets; });
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        project = std::make_shared<plain_project>();
        project->workspace = workspace_;
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        build_project_command_tree(registry, *project, *project->manager);
        project->manager->tree().grant(api::command_path(""), "@user");
    }
    void TearDown() override {
        project->manager->shutdown();
        pool.join();
    }

    lumo::test::temp_dir tmp;
    std::filesystem::path assets;
    lumo::kivo::command_registry registry;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<plain_project> project;

private:
    bool workspace_;
};

}  // namespace file_commands_support
