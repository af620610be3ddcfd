#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/file_commands/file_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/kivo/workspaces/workspace_commands.hpp>

#include "workspace_support.hpp"

namespace workspace_test {

using namespace lumo::kivo;
using lumo::json;

struct fake_command_host final : workspace_command_host {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, json>> records;
    std::string client_endpoint(const api::request_context&) const override { return "127.0.0.1:5000"; }
    void audit(const api::request_context&, std::string_view sub_type, json data) override {
        std::lock_guard lock(mutex);
        records.emplace_back(std::string(sub_type), std::move(data));
    }
};

// The client is logged in as "designer", a member of "@user".
void log_in(client_context& client) {
    user_info user;
    user.username = "designer";
    user.groups.push_back({{}, "@user", ""});
    client.set_user(std::move(user));
    client.set_login_state(client_context::login_state::logged_in);
}

class WorkspaceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        host.dir = tmp / "projects";
        fs::create_directories(host.dir);
        manager = std::make_unique<workspace_manager>(host, host.dir / ".workspace", nullptr);
        kivoshell3::register_workspace_commands(registry, *manager, commands);
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_shared<api::api_manager>(logger, pool.get_executor(), api::api_manager::project_finder{});
        build_server_command_tree(registry, *server);
        apply_server_tree_access(*server);
    }
    void TearDown() override {
        server->shutdown();
        pool.join();
    }

    json ask(const std::string& cmd, const json& data) {
        auto client = std::make_shared<client_context>(server);
        log_in(*client);
        lumo::kivo::testing::fake_session session(client);
        session.receive(json{{"id", 1}, {"cmd", cmd}, {"data", data}}.dump());
        EXPECT_TRUE(session.wait_for_frames(1));
        return json::parse(session.frames().at(0));
    }
    static std::string error_of(const json& frame) {
        if (frame["error"].is_null()) return "";
        return frame["error"]["category"].get<std::string>() + ":" + std::to_string(frame["error"]["errc"].get<int>());
    }
    std::vector<std::pair<std::string, json>> records() {
        std::lock_guard lock(commands.mutex);
        return commands.records;
    }

    lumo::test::temp_dir tmp;
    fake_host host;
    fake_command_host commands;
    std::unique_ptr<workspace_manager> manager;
    command_registry registry;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<api::api_manager> server;
};

const std::string unknown = "0f0e0d0c-0b0a-0908-0706-050403020100";

TEST_F(WorkspaceCommands, UnknownWorkspaces) {
    const auto info = ask("workspace.info", unknown);
    EXPECT_EQ(info["error"].dump(), R"({"category":"lumo:kivo:api:workspace","errc":1,"message":"not found"})");
    EXPECT_EQ(info["data"].dump(),
              R"({"accessed":0,"app_name":"","created":0,"guid":"00000000-0000-0000-0000-000000000000",)"
              R"("incomplete":false,"publish_path":""})");
    for (const char* cmd : {"workspace.close", "workspace.save"}) {
        const auto frame = ask(cmd, json{{"workspace_guid", unknown}});
        EXPECT_EQ(frame["error"].dump(), R"({"category":"lumo:kivo:workspace","errc":1,"message":"not found"})") << cmd;
        EXPECT_EQ(frame["data"].dump(), "{}") << cmd;
    }
    EXPECT_EQ(error_of(ask("workspace.discard", unknown)), "lumo:kivo:workspace:1");
    EXPECT_EQ(error_of(ask("workspace.recover", unknown)), "lumo:kivo:workspace:1");
    EXPECT_EQ(error_of(ask("workspace.open", "missing")), "lumo:kivo:workspace:1");
    EXPECT_TRUE(records().empty());
}

// One row: command, "data", the expected "category:errc" of a request the parameter reader refuses.
TEST_F(WorkspaceCommands, MalformedParametersAreRefusedBeforeAnythingHappens) {
    const std::string ones = "ffffffff-ffff-ffff-ffff-ffffffffffff";
    const struct {
        const char* cmd;
        json data;
        const char* error;
    } rows[] = {
        {"workspace.close", json("x"), "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspaceGuid", unknown}}, "lumo:kivo:api:generic:13"},
        {"workspace.close", json{{"workspace_guid", 5}}, "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", "nope"}}, "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", ones}}, "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", unknown}, {"merge_config", 1}}, "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", unknown}, {"components", json::array({"Assets"})}},
         "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", unknown}, {"components", json::array({"config", 5})}},
         "lumo:kivo:api:generic:14"},
        {"workspace.close", json{{"workspace_guid", unknown}, {"components", "assets"}}, "lumo:kivo:api:generic:14"},
        {"workspace.save", json{{"workspace_guid", unknown}, {"app_name", 5}}, "lumo:kivo:api:generic:14"},
        {"workspace.save", json{{"workspace_guid", unknown}, {"overwrite", "yes"}}, "lumo:kivo:api:generic:14"},
        {"workspace.new", json{{"name", "x"}}, "lumo:kivo:api:generic:14"},
        {"workspace.open", json(5), "lumo:kivo:api:generic:14"},
        {"workspace.info", json("nope"), "lumo:kivo:api:generic:14"},
        {"workspace.info", json(ones), "lumo:kivo:api:generic:14"},
        {"workspace.discard", json(ones), "lumo:kivo:api:generic:14"},
        {"workspace.recover", json(7), "lumo:kivo:api:generic:14"},
    };
    for (const auto& r : rows) EXPECT_EQ(error_of(ask(r.cmd, r.data)), r.error) << r.cmd << " " << r.data;
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(fs::exists(host.dir / "x"));
}

TEST_F(WorkspaceCommands, ComponentListsOnlyAddToTheDefault) {
    const struct {
        json components;
        std::uint32_t bits;
    } rows[] = {
        {json::array({"assets"}), 1015},
        {json::array({"private_data"}), 1023},
        {json::array({"everything"}), 1023},
        {json::array({"assets", "private_data"}), 1023},
        {json::array(), 1015},
        {json::array({"data", "data"}), 1015},
    };
    for (const auto& r : rows) {
        kivoshell3::workspace::save_parameter p;
        lumo::serialization::read_or_throw(
            json{{"workspace_guid", unknown}, {"components", r.components}, {"mergeConfig", false}}, p);
        EXPECT_EQ(p.components.bits(), r.bits) << r.components;
        EXPECT_TRUE(p.merge_config);  // the camelCase key is not read
        EXPECT_FALSE(p.app_name.has_value());
    }
    kivoshell3::workspace::save_parameter p;
    lumo::serialization::read_or_throw(json{{"workspace_guid", unknown}, {"app_name", nullptr}}, p);
    EXPECT_FALSE(p.app_name.has_value());
}

TEST_F(WorkspaceCommands, NewSaveAndCloseEndToEnd) {
    const auto created = ask("workspace.new", "x");
    ASSERT_EQ(error_of(created), "") << created;
    EXPECT_EQ(created["data"]["app_name"], "x");
    EXPECT_EQ(created["data"]["publish_path"], "x");
    EXPECT_EQ(created["data"]["incomplete"], false);
    const auto id = created["data"]["guid"].get<std::string>();
    EXPECT_TRUE(host.is_project_loaded(id));
    // A second workspace for the same name is refused, and audited nowhere.
    const auto again = ask("workspace.new", "x");
    EXPECT_EQ(error_of(again), "lumo:kivo:workspace:4");
    EXPECT_EQ(again["data"]["guid"], "00000000-0000-0000-0000-000000000000");

    const auto info = ask("workspace.info", id);
    EXPECT_EQ(error_of(info), "");
    EXPECT_EQ(info["data"], created["data"]);

    // A designer's edit, published under another name and then under its own.
    write(host.dir / ".workspace" / id / "assets" / "page.html", "<p>");
    EXPECT_EQ(error_of(ask("workspace.save", json{{"workspace_guid", id}, {"app_name", "B"}})), "");
    EXPECT_EQ(lumo::test::read_file(host.dir / "B" / "assets" / "page.html"), "<p>");
    EXPECT_EQ(error_of(ask("workspace.close", json{{"workspace_guid", id}})), "");
    EXPECT_EQ(lumo::test::read_file(host.dir / "x" / "assets" / "page.html"), "<p>");
    EXPECT_EQ(error_of(ask("workspace.info", id)), "lumo:kivo:api:workspace:1");

    const auto audit = records();
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[0].first, "new");
    EXPECT_EQ(audit[0].second["projectName"], "x");
    EXPECT_EQ(audit[0].second["workspaceGuid"], id);
    EXPECT_EQ(audit[0].second["version"], 0);
    EXPECT_EQ(audit[1].first, "save");
    EXPECT_EQ(audit[1].second["projectName"], "B");
    EXPECT_EQ(audit[1].second["path"], "B");
    EXPECT_EQ(audit[2].first, "close");
    EXPECT_EQ(audit[2].second["mergeConfig"], true);
    EXPECT_EQ(audit[2].second["allowBaseGuidMismatch"], false);
    EXPECT_EQ(audit[2].second["components"].dump(),
              R"(["assets","config","factory_config","data_auth_realms","data_io_extensions","data_certificates",)"
              R"("data_recorders","data_recipes","data_other"])");
    EXPECT_EQ(audit[2].second["projectName"], "x");
    // Each publish wrote its record.
    EXPECT_EQ(host.records.size(), 2u);
}

TEST_F(WorkspaceCommands, OpenRecoverAndDiscard) {
    project_storage plant(host.dir / "plant");
    plant.create_layout();
    write(plant.assets_path() / "a.txt", "a");
    const auto opened = ask("workspace.open", "plant");
    ASSERT_EQ(error_of(opened), "") << opened;
    const auto id = opened["data"]["guid"].get<std::string>();
    host.unload_project(id);
    const auto recovered = ask("workspace.recover", id);
    ASSERT_EQ(error_of(recovered), "") << recovered;
    EXPECT_TRUE(host.is_project_loaded(id));
    EXPECT_GE(recovered["data"]["accessed"].get<std::int64_t>(), opened["data"]["accessed"].get<std::int64_t>());
    EXPECT_EQ(error_of(ask("workspace.discard", id)), "");
    EXPECT_FALSE(fs::exists(host.dir / ".workspace" / id));
    EXPECT_FALSE(host.is_project_loaded(id));
    const auto audit = records();
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[0].first, "open");
    EXPECT_EQ(audit[1].first, "recover");
    EXPECT_EQ(audit[1].second["projectName"], "plant");
    EXPECT_EQ(audit[2].first, "discard");
    EXPECT_EQ(audit[2].second["path"], "plant");
}

// The designer's edit from end to end: a new workspace, its files written through the project tree of the
// loaded workspace, then published into the project directory.
struct tree_project final : api::project_services {
    std::string project_name;
    fs::path folder;
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return true; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

TEST_F(WorkspaceCommands, DesignerEditsAndPublishes) {
    command_registry project_commands;
    kivoshell3::register_file_commands(
        project_commands, [](api::project_services& p) { return static_cast<tree_project&>(p).folder / "assets"; });
    const auto load = [&](const std::string& name) {
        auto project = std::make_shared<tree_project>();
        project->project_name = name;
        project->folder = host.dir / ".workspace" / name;
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        build_project_command_tree(project_commands, *project, *project->manager);
        project->manager->tree().grant(api::command_path(""), "@user");
        return project;
    };

    const auto created = ask("workspace.new", "hmi");
    ASSERT_EQ(error_of(created), "") << created;
    const auto id = created["data"]["guid"].get<std::string>();
    ASSERT_TRUE(host.is_project_loaded(id));
    const auto workspace = load(id);

    auto client = std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(workspace));
    log_in(*client);
    lumo::kivo::testing::fake_session session(client);
    const auto send = [&](int n, const std::string& cmd, const json& data) {
        session.receive(json{{"id", n}, {"cmd", cmd}, {"data", data}}.dump());
        EXPECT_TRUE(session.wait_for_frames(static_cast<std::size_t>(n)));
        return json::parse(session.frames().at(static_cast<std::size_t>(n) - 1));
    };
    EXPECT_TRUE(send(1, "fs.mkdir", json::array({"pages"}))["data"][0].is_null());
    const auto opened = send(2, "fs.open", json{{"path", "pages/index.html"}, {"open_mode", json::array({"out"})}});
    ASSERT_TRUE(opened["error"].is_null()) << opened;
    const auto file = opened["data"].get<std::uint64_t>();
    EXPECT_TRUE(send(3, "fs.write", json{{"file_id", file}, {"data", "PGgxPkhlbGxvPC9oMT4="}})["error"].is_null());
    EXPECT_TRUE(send(4, "fs.close", file)["error"].is_null());

    EXPECT_EQ(error_of(ask("workspace.save", json{{"workspace_guid", id}})), "");
    EXPECT_EQ(lumo::test::read_file(host.dir / "hmi" / "assets" / "pages" / "index.html"), "<h1>Hello</h1>");
    const project_storage published(host.dir / "hmi");
    ASSERT_TRUE(published.manifest().has_value());
    EXPECT_EQ(published.manifest()->files.count("pages/index.html"), 1u);
    workspace->manager->shutdown();
}

}  // namespace workspace_test
