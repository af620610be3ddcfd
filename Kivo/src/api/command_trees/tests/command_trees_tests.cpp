#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>

namespace command_trees_test {

using namespace lumo::kivo;
using lumo::json;
using namespace std::chrono_literals;

struct fake_project final : api::project_services {
    std::string project_name = "demo";
    std::atomic<bool> initialising{false};
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return initialising; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

struct tree_shape {
    std::size_t directories = 0;
    std::size_t commands = 0;
    std::size_t deepest = 0;
};

void walk(const std::shared_ptr<api::node>& n, std::size_t depth, tree_shape& shape) {
    for (const auto& [key, child] : n->children()) {
        if (typeid(*child) == typeid(api::node))
            ++shape.directories;
        else
            ++shape.commands;
        shape.deepest = std::max(shape.deepest, depth + 1);
        walk(child, depth + 1, shape);
    }
}

std::map<std::string, int> count_flags(std::span<const command_entry> table) {
    std::map<std::string, int> counts;
    for (const auto& e : table) {
        std::string key = std::string(e.flags.requires_login ? "L" : "") + (e.flags.keeps_result_on_error ? "K" : "") +
                          (e.flags.allowed_during_init ? "I" : "");
        ++counts[key];
    }
    return counts;
}

class CommandTrees : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_shared<api::api_manager>(
            logger, pool.get_executor(), [this](std::string_view name) -> std::shared_ptr<api::project_services> {
                return name == "demo" ? project : nullptr;
            });
        project = std::make_shared<fake_project>();
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        build_server_command_tree(registry, *server);
        apply_server_tree_access(*server);
        build_project_command_tree(registry, *project, *project->manager);
        project->manager->tree().grant(api::command_path(""), "@user");
    }
    void TearDown() override {
        server->shutdown();
        project->manager->shutdown();
        pool.join();
    }

    std::shared_ptr<client_context> client(std::vector<std::string> groups, bool logged_in, bool bound = false) {
        auto c = bound ? std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(project))
                       : std::make_shared<client_context>(server);
        user_info user;
        for (auto& g : groups) user.groups.push_back({{}, std::move(g), ""});
        c->set_user(std::move(user));
        if (logged_in) c->set_login_state(client_context::login_state::logged_in);
        return c;
    }

    // The "errc" of the answer to `cmd` (0 for no error); -7 marks the stand-in's "not implemented".
    int ask(const std::shared_ptr<client_context>& c, const std::string& cmd) {
        lumo::kivo::testing::fake_session session(c);
        session.receive(R"({"id":1,"cmd":")" + cmd + R"(","data":null})");
        EXPECT_TRUE(session.wait_for_frames(1)) << cmd;
        const auto frame = json::parse(session.frames().at(0));
        if (frame["error"].is_null()) return 0;
        const int errc = frame["error"]["errc"].get<int>();
        if (frame["error"]["category"] == "generic") {
            EXPECT_EQ(errc, 7);
            EXPECT_EQ(frame["error"]["message"], "not implemented");
            return -7;
        }
        EXPECT_EQ(frame["error"]["category"], "lumo:kivo:api:generic");
        return errc;
    }

    boost::asio::thread_pool pool{2};
    std::shared_ptr<spdlog::logger> logger;
    command_registry registry;
    std::shared_ptr<api::api_manager> server;
    std::shared_ptr<fake_project> project;
};

TEST_F(CommandTrees, ShapesAndFlagsOfBothTrees) {
    tree_shape server_shape;
    walk(server->tree().root(), 0, server_shape);
    EXPECT_EQ(server_shape.directories, 18u);
    EXPECT_EQ(server_shape.commands, 87u);
    EXPECT_EQ(server->tree().root()->child_count(), 11u);

    tree_shape project_shape;
    walk(project->manager->tree().root(), 0, project_shape);
    EXPECT_EQ(project_shape.directories, 38u);
    EXPECT_EQ(project_shape.commands, 231u);
    EXPECT_EQ(1 + project_shape.directories + project_shape.commands, 270u);
    EXPECT_EQ(project_shape.deepest, 5u);
    EXPECT_EQ(project->manager->tree().root()->child_count(), 25u);

    EXPECT_EQ(count_flags(server_tree_commands()), (std::map<std::string, int>{{"", 63}, {"L", 14}, {"I", 10}}));
    EXPECT_EQ(count_flags(project_tree_commands()),
              (std::map<std::string, int>{{"", 153}, {"L", 28}, {"I", 43}, {"LI", 6}, {"LKI", 1}}));

    std::map<handler_context_form, int> server_forms, project_forms;
    for (const auto& e : server_tree_commands()) ++server_forms[e.context];
    for (const auto& e : project_tree_commands()) ++project_forms[e.context];
    EXPECT_EQ(server_forms[handler_context_form::application], 34);
    EXPECT_EQ(server_forms[handler_context_form::project_and_application], 53);
    EXPECT_EQ(project_forms[handler_context_form::project_and_application], 53);
    EXPECT_EQ(project_forms[handler_context_form::project_and_query_mode], 2);

    // Every node of the tables sits where its path says, with the table's flags.
    for (auto [tree, table] : {std::pair{&server->tree(), server_tree_commands()},
                               std::pair{&project->manager->tree(), project_tree_commands()}}) {
        for (const auto& e : table) {
            api::command_path path{std::string(e.path)};
            std::error_code error;
            const auto found = tree->resolve(path.segments(), error);
            ASSERT_TRUE(found) << e.path;
            EXPECT_EQ(found->requires_login, e.flags.requires_login) << e.path;
            EXPECT_EQ(found->keeps_result_on_error, e.flags.keeps_result_on_error) << e.path;
            EXPECT_EQ(found->allowed_during_init, e.flags.allowed_during_init) << e.path;
        }
    }
}

TEST_F(CommandTrees, ServerTreeAccessMatrix) {
    const auto nobody = client({}, false);
    const auto member = client({"@user"}, true);
    const auto first_user = client({"@nousers"}, false);
    struct row {
        const char* path;
        int nobody, member, first_user;
    };
    // 0 answered, -7 the stand-in's "not implemented", else the generic API code.
    const row rows[] = {
        {"kivo", 4, 5, 4},
        {"kivo.httpd", 4, 5, 4},
        {"kivo.info", -7, -7, -7},
        {"kivo.listener.list", 4, -7, 4},
        {"user.logout", 4, -7, 4},
        {"user.login", -7, -7, -7},
        {"user.add", 4, -7, -7},
        {"user.password_requirements", 4, -7, -7},
        {"usergroup.add", 4, -7, -7},
        {"usergroup.del", 4, -7, 4},
        {"util.istrusted", -7, -7, -7},
        {"session.list", 4, -7, 4},
        {"alarm.list", 3, 3, 3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ask(nobody, r.path), r.nobody) << r.path;
        EXPECT_EQ(ask(member, r.path), r.member) << r.path;
        EXPECT_EQ(ask(first_user, r.path), r.first_user) << r.path;
    }
    // Opened to everybody but requiring a session: the access check passes, the login check refuses.
    server->tree().allow_all(api::command_path("user.logout"));
    EXPECT_EQ(ask(nobody, "user.logout"), 7);
}

TEST_F(CommandTrees, ProjectTreePathsFlagsAndInitialisation) {
    const auto member = client({"@user"}, true, true);
    for (const char* path : {"kivo.info", "kivo.now", "experimental.structure_store.save", "recorder.list",
                             "recipe.template.add", "io.compare_exchange", "trend2.unsubscribe", "alarm.historic"})
        EXPECT_EQ(ask(member, path), -7) << path;
    for (const char* path : {"sys.info", "structure_store.save", "data_recorder.list", "recipe.tpl.add", "io.cmpxchg",
                             "db.prepared.execute"})
        EXPECT_EQ(ask(member, path), 3) << path;
    for (const char* path : {"alarm", "recipe.version", "experimental.structure_store.variable.unmodified"})
        EXPECT_EQ(ask(member, path), 5) << path;

    project->initialising = true;
    EXPECT_EQ(ask(member, "user.login"), -7);
    EXPECT_EQ(ask(member, "io.read"), -7);
    EXPECT_EQ(ask(member, "io.method"), 20);
    EXPECT_EQ(ask(member, "alarm.add"), 20);
    project->initialising = false;

    const auto without_session = client({"@user"}, false, true);
    EXPECT_EQ(ask(without_session, "recipe.add"), 7);
    EXPECT_EQ(ask(without_session, "io.write"), 7);
    EXPECT_EQ(ask(without_session, "user.login"), -7);
    EXPECT_EQ(ask(without_session, "alarm.add"), -7);

    // io.compare_exchange keeps its (empty) result with the error.
    lumo::kivo::testing::fake_session session(member);
    session.receive(R"({"id":2,"cmd":"io.compare_exchange","data":{"any":1}})");
    ASSERT_TRUE(session.wait_for_frames(1));
    EXPECT_EQ(json::parse(session.frames()[0])["data"], json::object());

    // Routed from the server: the project's tree, the client's groups.
    const auto server_member = client({"@user"}, true);
    lumo::kivo::testing::fake_session routed(server_member);
    routed.receive(R"({"id":3,"cmd":"alarm.list","data":null,"target":"demo"})");
    ASSERT_TRUE(routed.wait_for_frames(1));
    EXPECT_EQ(json::parse(routed.frames()[0])["error"]["category"], "generic");
}

TEST_F(CommandTrees, RegisteredMakersReplaceStandInsAndTreesStaySeparate) {
    command_registry own;
    std::vector<api::project_services*> seen;
    own.add_project_command("util.islocal", [&](std::string name, const command_entry&, api::project_services& p) {
        seen.push_back(&p);
        return api::make_node(std::move(name) + "_marker");  // visible in the tree
    });
    fake_project other;
    auto manager =
        std::make_shared<api::api_manager>(logger, pool.get_executor(), std::shared_ptr<api::project_services>());
    build_project_command_tree(own, other, *manager);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], &other);
    EXPECT_TRUE(manager->tree().root()->find_child("util")->find_child("islocal_marker"));
    EXPECT_FALSE(project->manager->tree().root()->find_child("util")->find_child("islocal_marker"));
    EXPECT_NE(manager->tree().root()->find_child("util"), project->manager->tree().root()->find_child("util"));
}

}  // namespace command_trees_test
