// The rate limiter commands in the server's tree, in process, over a real configuration file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/rate_limiter_commands/rate_limiter_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/test/temp_dir.hpp>

namespace rate_limiter_test {

using namespace lumo::kivo;
using lumo::json;

class RateLimiter : public ::testing::Test {
protected:
    void SetUp() override {
        config.config_file = dir.path() / "kivo.json";
        register_rate_limiter_commands(registry, {&mutex, &config, [this] { return audit; }});
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_shared<api::api_manager>(logger, pool.get_executor(), api::api_manager::project_finder{});
        build_server_command_tree(registry, *server);
        server->tree().allow_all(api::command_path(""));
    }
    void TearDown() override {
        server->shutdown();
        pool.join();
    }
    // The answer's "data", or its error as "category:errc".
    json ask(const char* cmd, const json& data) {
        auto client = std::make_shared<client_context>(server);
        user_info admin;
        admin.username = "admin";
        admin.realm = "internal";
        client->set_user(admin);
        client->set_login_state(client_context::login_state::logged_in);
        lumo::kivo::testing::fake_session session(client);
        session.receive(json{{"id", 1}, {"cmd", cmd}, {"data", data}}.dump());
        EXPECT_TRUE(session.wait_for_frames(1));
        const json frame = json::parse(session.frames().at(0));
        if (!frame["error"].is_null()) return "error";
        return frame["data"];
    }
    json file_limits() {
        system_config stored;
        load_system_config_file(config.config_file, stored);
        return kivoshell3::rate_limiter::audit_json(stored.rate_limits);
    }

    lumo::test::temp_dir dir{"kivo_rate_limiter_"};
    std::mutex mutex;
    system_config config;
    std::shared_ptr<records::memory_record_sink> audit = std::make_shared<records::memory_record_sink>();
    command_registry registry;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<api::api_manager> server;
};

TEST_F(RateLimiter, SetRewritesTheFileAndMarksTheChangeUntilTheNextStart) {
    const json none = json::parse(R"({"dirty":false,"http_requests":null,"listener":null,"ws":null,
                                      "ws_authenticated":null})");
    EXPECT_EQ(ask("rate_limiter.get", nullptr), none);
    // Nothing given: nothing changes, yet the record and the file are written.
    EXPECT_EQ(ask("rate_limiter.set", json::object()), none);
    ASSERT_EQ(audit->records().size(), 1u);
    EXPECT_EQ(audit->records()[0].data["oldObject"], audit->records()[0].data["newObject"]);
    EXPECT_TRUE(std::filesystem::exists(config.config_file));

    // Refused before anything changes: a missing or wrongly typed member, a rate of 0, a window of no length.
    for (const char* bad :
         {R"({"ws":{"max_rate":10}})", R"({"ws":{"max_rate":-1,"interval":1000}})",
          R"({"ws":{"max_rate":0,"interval":1000}})", R"({"ws":{"max_rate":5,"interval":0}})",
          R"({"listener":{"max_rate":5,"interval":-3}})", R"({"ws":{"max_rate":5,"interval":1.5}})", R"([])"})
        EXPECT_EQ(ask("rate_limiter.set", json::parse(bad)), "error") << bad;
    EXPECT_EQ(audit->records().size(), 1u);
    // Only the snake_case keys count.
    EXPECT_EQ(ask("rate_limiter.set", json::parse(R"({"wsAuthenticated":{"max_rate":5,"interval":1000}})")), none);

    const json changed = ask("rate_limiter.set", json::parse(R"({"ws":{"max_rate":10,"interval":1000}})"));
    EXPECT_EQ(changed["ws"], json::parse(R"({"interval":1000,"max_rate":10})"));
    EXPECT_EQ(changed["dirty"], true);
    EXPECT_EQ(file_limits()["ws"], json::parse(R"({"interval":1000,"maxRate":10})"));
    const auto all = audit->records();
    const auto& record = all.back();
    EXPECT_EQ(record.type, "kivo");
    EXPECT_EQ(record.sub_type, "rateLimitModify");
    EXPECT_EQ(record.user, "$<internal>:admin");
    EXPECT_EQ(record.data["oldObject"]["ws"], nullptr);
    EXPECT_EQ(record.data["newObject"]["ws"], json::parse(R"({"interval":1000,"maxRate":10})"));

    // Removing the limit again keeps the mark: the server still runs with what it started with.
    const json removed = ask("rate_limiter.set", json::parse(R"({"ws":null})"));
    EXPECT_EQ(removed["ws"], nullptr);
    EXPECT_EQ(ask("rate_limiter.get", nullptr)["dirty"], true);
    EXPECT_EQ(file_limits()["ws"], nullptr);
}

TEST_F(RateLimiter, SameValueIsNoChange) {
    config.rate_limits.ws = lumo::utils::rate_limiter_config{10, std::chrono::milliseconds(1000)};
    EXPECT_EQ(ask("rate_limiter.set", json::parse(R"({"ws":{"max_rate":10,"interval":1000}})"))["dirty"], false);
}

}  // namespace rate_limiter_test
