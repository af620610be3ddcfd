#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/system_commands/info_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>

namespace info_commands_test {

using namespace lumo::kivo;
using lumo::json;

struct workspace_project final : api::project_services {
    std::string project_name = "plant \"A\"";
    bool workspace = true;
    std::atomic<bool> initialising{true};
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return initialising; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return workspace; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

class InfoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.version = {2, 21, 0, "release/2.21.0", "9dc64d5a", 1700000000, true};
        kivoshell3::sys::register_info_commands(registry, runtime);
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_shared<api::api_manager>(logger, pool.get_executor(), api::api_manager::project_finder{});
        build_server_command_tree(registry, *server);
        apply_server_tree_access(*server);
        project = std::make_shared<workspace_project>();
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        build_project_command_tree(registry, *project, *project->manager);
        project->manager->tree().allow_all(api::command_path("kivo"));
    }
    void TearDown() override {
        server->shutdown();
        project->manager->shutdown();
        pool.join();
    }

    std::string ask(bool bound, const std::string& request) {
        auto client = bound
                          ? std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(project))
                          : std::make_shared<client_context>(server);
        lumo::kivo::testing::fake_session session(client);
        session.receive(request);
        EXPECT_TRUE(session.wait_for_frames(1));
        return session.frames().at(0);
    }

    kivo_runtime_info runtime;
    command_registry registry;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<api::api_manager> server;
    std::shared_ptr<workspace_project> project;
};

TEST_F(InfoCommands, InfoAnswersOnBothTreesWithoutLogin) {
    const auto host = host_name();
    ASSERT_TRUE(host);
    const std::string version =
        R"({"branch":"release/2.21.0","commit":"9dc64d5a","major":2,"minor":21,"patch":0,"pristine":true,"timestamp":1700000000})";
    EXPECT_EQ(ask(false, R"({"id":1,"cmd":"kivo.info","data":null})"),
              R"({"cmd":"kivo.info","data":{"current_project":null,"hostname":)" + json(*host).dump() +
                  R"(,"is_workspace":false,"version":)" + version + R"(},"error":null,"fragmented":false,"id":1})");
    // A project's tree, while the project still initialises; {} is the same as null.
    EXPECT_EQ(ask(true, R"({"id":2,"cmd":"kivo.info","data":{}})"),
              R"({"cmd":"kivo.info","data":{"current_project":"plant \"A\"","hostname":)" + json(*host).dump() +
                  R"(,"is_workspace":true,"version":)" + version + R"(},"error":null,"fragmented":false,"id":2})");
}

TEST_F(InfoCommands, MalformedDataDoesNotRunTheHandler) {
    for (const char* data : {"[]", R"({"a":1})", "0"}) {
        const auto text = ask(false, std::string(R"({"id":3,"cmd":"kivo.info","data":)") + data + "}");
        const auto frame = json::parse(text);
        ASSERT_TRUE(frame.is_object()) << text;
        EXPECT_TRUE(frame["data"].is_null()) << data << " " << frame.dump();
        ASSERT_TRUE(frame["error"].is_object()) << text;
        EXPECT_EQ(frame["error"]["errc"], 14) << data;
        EXPECT_EQ(frame["error"]["category"], "lumo:kivo:api:generic");
    }
}

TEST_F(InfoCommands, NowIsTheClockInMilliseconds) {
    json j;
    kivoshell3::sys::to_json(j,
                             kivoshell3::sys::now_result{lumo::utils::ticks_time_point(lumo::utils::ticks(12345678))});
    EXPECT_EQ(j.dump(), R"({"timestamp":1234})");
    kivoshell3::sys::to_json(j,
                             kivoshell3::sys::now_result{lumo::utils::ticks_time_point(lumo::utils::ticks(-12345678))});
    EXPECT_EQ(j.dump(), R"({"timestamp":-1234})");

    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (bool bound : {false, true}) {
        const auto frame = json::parse(ask(bound, R"({"id":4,"cmd":"kivo.now","data":null})"));
        ASSERT_TRUE(frame["error"].is_null());
        const auto ms = frame["data"]["timestamp"].get<std::int64_t>();
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, before + 60000);
        EXPECT_EQ(frame["data"].size(), 1u);
    }
}

}  // namespace info_commands_test
