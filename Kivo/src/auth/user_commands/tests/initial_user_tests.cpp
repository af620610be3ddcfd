// The initial-user commands of a project's tree, in process: a project API manager with its command tree, the
// real user-database realm as the project's realm, and a session whose frames a fake session captures.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/user_commands/testing/api_fixtures.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using lumo::json;
namespace fixtures = lumo::kivo::testing;

using fixtures::error_of;
using fixtures::fixture_project;

struct fixture_users final : project_users {
    authentication_manager* auth = nullptr;
    initial_user_config config;
    std::shared_ptr<records::memory_record_sink> records = std::make_shared<records::memory_record_sink>();
    authentication_manager* manager() const override { return auth; }
    initial_user_config initial_users() const override { return config; }
    void replace_initial_users(initial_user_config::initial_config c) override { config.initial_users = std::move(c); }
    std::shared_ptr<records::record_sink> audit() const override { return records; }
};

json initial_error(int code) { return json::array({"lumo:kivo:initial_user_manager", code}); }

class project_tree {
public:
    project_tree() {
        auto logger = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::null_sink_mt>());
        auth_ = fixtures::make_authentication_manager(logger, nullptr, dir_.path(), KIVO_PLUGIN_DIR);
        v2::config::store c;
        c.set("password.min_length", v2::io_value(8ll));
        c.set("password.num_digit", v2::io_value(1ll));
        const auto ec = fixtures::load_user_db_realm(*auth_, 256, 1, std::move(c));
        EXPECT_FALSE(ec) << ec.message();

        users_ = std::make_shared<fixture_users>();
        users_->auth = auth_.get();
        auto& cfg = users_->config.initial_users;
        cfg.primary_user = "owner";
        cfg.groups = {{"admin", {}}, {"operators", {"admin"}}};
        cfg.users = {{"owner", {"admin"}, std::nullopt}, {"op", {"operators"}, std::nullopt}};

        kivoshell3::user::register_project_user_commands(
            registry_, [users = users_](api::project_services&) -> std::shared_ptr<project_users> { return users; });
        project_ = std::make_shared<fixture_project>();
        project_->manager = std::make_shared<api::api_manager>(
            logger, pool_.get_executor(), std::static_pointer_cast<api::project_services>(project_));
        build_project_command_tree(registry_, *project_, *project_->manager);
        auto& tree = project_->manager->tree();
        tree.allow_all(api::command_path("user.initialize"));
        tree.grant(api::command_path("user.create_initial"), "@nousers");
        tree.allow_all(api::command_path("user.get_initial"));
        tree.allow_all(api::command_path("user.set_initial"));
    }
    ~project_tree() {
        sessions_.clear();
        project_->manager->shutdown();
        pool_.join();
    }

    // A client bound to the project.
    fixtures::api_client& connect() {
        sessions_.push_back(fixtures::attach_client(
            std::make_shared<client_context>(nullptr, std::static_pointer_cast<client_project>(project_))));
        return *sessions_.back();
    }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(pool_, std::move(op), boost::asio::use_future).get();
    }
    std::vector<std::string> realm_users() {
        std::vector<std::string> out;
        for (const auto& u : run(auth_->find_realm("internal")->list_users())) out.push_back(u.username);
        return out;
    }
    std::vector<std::string> realm_groups() {
        std::vector<std::string> out;
        for (const auto& g : run(auth_->find_realm("internal")->list_groups())) out.emplace_back(g.groupname().view());
        return out;
    }

    fixture_users& users() { return *users_; }
    authentication_manager& auth() { return *auth_; }

private:
    lumo::test::temp_dir dir_{"kivo_initial_users_"};
    boost::asio::thread_pool pool_{4};
    std::unique_ptr<authentication_manager> auth_;
    std::shared_ptr<fixture_users> users_;
    command_registry registry_;
    std::shared_ptr<fixture_project> project_;
    std::vector<std::unique_ptr<fixtures::api_client>> sessions_;
};

TEST(ProjectInitialUsers, OfferCreateRollBackAndRefuseLater) {
    project_tree p;
    auto& s = p.connect();
    EXPECT_EQ(error_of(s.call("user.create_initial", {{"username", "owner"}, {"password", "Owner-pass-1"}})),
              json::array({"lumo:kivo:api:generic", 4}));

    const json offered = s.call("user.initialize");
    EXPECT_EQ(offered["data"], (json{{"username", "owner"}, {"custom_username", false}})) << offered.dump();
    EXPECT_EQ(p.users().records->records().size(), 1u);

    struct refused {
        const char* name;
        json request;
        json error;
    };
    const refused attempts[] = {
        // Only the configured name may be taken.
        {"other name", {{"username", "eve"}, {"password", "Owner-pass-1"}}, initial_error(3)},
        // The realm refuses the password after the groups were made: they are deleted again.
        {"weak password", {{"username", "owner"}, {"password", "short"}}, nullptr},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        const json answer = s.call("user.create_initial", a.request);
        ASSERT_FALSE(answer["error"].is_null()) << answer.dump();
        if (!a.error.is_null()) {
            EXPECT_EQ(error_of(answer), a.error);
        }
        EXPECT_TRUE(p.realm_users().empty());
        EXPECT_TRUE(p.realm_groups().empty());
    }

    {
        // A creation already running for the project: the next one is turned away before anything happens.
        const auto running = p.users().initial_user_runs().acquire();
        EXPECT_EQ(error_of(s.call("user.create_initial", {{"username", "owner"}, {"password", "Owner-pass-1"}})),
                  initial_error(1));
        EXPECT_TRUE(p.realm_users().empty());
    }

    const json created = s.call("user.create_initial", {{"username", "owner"}, {"password", "Owner-pass-1"}});
    ASSERT_TRUE(created["error"].is_null()) << created.dump();
    EXPECT_EQ(p.realm_users(), (std::vector<std::string>{"op", "owner"}));
    EXPECT_EQ(p.realm_groups(), (std::vector<std::string>{"admin", "operators"}));
    const auto login = p.run(p.auth().authenticate("owner", "Owner-pass-1", "", false));
    ASSERT_TRUE(login.authenticated);
    // "admin" directly, "operators" through admin's membership there.
    std::vector<std::string> groups;
    for (const auto& g : login.user.groups) groups.push_back(g.name);
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"admin", "operators"}));

    // Afterwards the project offers nothing and creates nothing more.
    auto& later = p.connect();
    EXPECT_EQ(later.call("user.initialize")["data"], false);
    EXPECT_EQ(error_of(s.call("user.create_initial", {{"username", "owner"}, {"password", "Owner-pass-2"}})),
              json::array({"lumo:kivo:api:user", 2}));
}

TEST(ProjectInitialUsers, TheConfigurationIsReadAndReplacedOnlyWhenValid) {
    project_tree p;
    auto& s = p.connect();
    s.call("user.initialize");  // the initial-user commands need a session
    const json shown = s.call("user.get_initial");
    ASSERT_TRUE(shown["error"].is_null()) << shown.dump();
    EXPECT_EQ(shown["data"]["primaryUser"], "owner");
    EXPECT_EQ(shown["data"]["users"][1], (json{{"username", "op"}, {"groups", {"operators"}}, {"localeId", nullptr}}))
        << shown.dump();

    const json valid = {{"primary_user", "chief"},
                        {"customUsername", true},
                        {"groups", {{{"groupname", "admin"}, {"members", json::array()}}}},
                        {"users", {{{"username", "chief"}, {"groups", {"admin"}}, {"locale_id", "de-DE"}}}}};
    struct refused {
        const char* name;
        json request;
        json error;
    };
    json unknown_group = valid;
    unknown_group["users"][0]["groups"] = {"nobody"};
    json no_primary = valid;
    no_primary["primary_user"] = "someone";
    json missing_users = valid;
    missing_users.erase("users");
    for (const auto& r : {refused{"user in an unknown group", unknown_group, initial_error(7)},
                          refused{"primary user not listed", no_primary, initial_error(6)},
                          refused{"members missing", missing_users, json::array({"lumo:kivo:api:generic", 14})},
                          refused{"not an object", json::array(), json::array({"lumo:kivo:api:generic", 14})}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_of(s.call("user.set_initial", r.request)), r.error);
        EXPECT_EQ(p.users().config.initial_users.primary_user, "owner");
    }

    ASSERT_TRUE(s.call("user.set_initial", valid)["error"].is_null());
    const auto& stored = p.users().config.initial_users;
    EXPECT_EQ(stored.primary_user, "chief");
    EXPECT_TRUE(stored.custom_username);
    ASSERT_EQ(stored.users.size(), 1u);
    EXPECT_EQ(stored.users[0].locale_id, "de-DE");
    EXPECT_EQ(s.call("user.get_initial")["data"]["users"][0]["localeId"], "de-DE");
}

}  // namespace
