// The own-account commands, impersonation and the login list in two project trees, in process, over the real
// user-database realm and a real user data store: sessions whose frames a fake session captures.

#include <algorithm>
#include <atomic>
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
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using lumo::json;
namespace fixtures = lumo::kivo::testing;

using fixtures::error_of;
using fixtures::fixture_project;

json user_error(int code) { return json::array({"lumo:kivo:api:user", code}); }
const json unknown_realm = json::array({"lumo:kivo:authentication_manager", 1});

// Two projects ("line" and "press") sharing one realm "internal" (alice in "operators", itself in "staff"; bob;
// the disabled carol) and one user data store.
class two_projects {
public:
    two_projects() {
        auto logger = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::null_sink_mt>());
        auth_ = fixtures::make_authentication_manager(logger, nullptr, dir_.path(), KIVO_PLUGIN_DIR);
        v2::config::store c;
        c.set("password.min_length", v2::io_value(8ll));
        EXPECT_FALSE(fixtures::load_user_db_realm(*auth_, 256, 1, std::move(c)));
        auto realm = auth_->find_realm("internal");
        for (const char* name : {"alice", "bob", "carol"}) {
            user_properties props;
            props.locale = std::string(name) == "alice" ? "en-GB" : "";
            props.disabled = std::string(name) == "carol";
            run(realm->create_user(name, "Secret-pass-1", props));
        }
        for (const char* g : {"operators", "staff"}) run(realm->create_group(g, {}));
        const auto operators = run(realm->get_group_data_by_name("operators")).guid();
        const auto staff = run(realm->get_group_data_by_name("staff")).guid();
        run(realm->assign_group_to_group(staff, {operators}));
        run(realm->assign_user_to_group(operators, {guid_of("alice")}));
        store_ = std::make_unique<sqlite_userdata_storage>(dir_.path() / "userdata.sqlite", logger);

        for (const char* name : {"line", "press"}) {
            auto p = std::make_shared<fixture_project>();
            p->project_name = name;
            p->manager = std::make_shared<api::api_manager>(logger, pool_.get_executor(),
                                                            std::static_pointer_cast<api::project_services>(p));
            projects_.push_back(p);
        }
        user_command_services services;
        services.manager = [this] { return auth_.get(); };
        services.audit = audit_;
        services.user_data = make_user_data_registry([this] { return store_.get(); });
        services.for_project = [this, base = services](api::project_services& project) {
            auto s = std::make_shared<user_command_services>(base);
            std::weak_ptr<client_project> weak;
            for (const auto& p : projects_)
                if (p.get() == &project) weak = p;
            s->project = [weak] { return weak.lock(); };
            s->user_changed = [this](client_context&) { ++user_changes_; };
            return std::shared_ptr<const user_command_services>(std::move(s));
        };
        kivoshell3::user::register_user_commands(registry_, services);
        for (const auto& p : projects_) {
            build_project_command_tree(registry_, *p, *p->manager);
            p->manager->tree().allow_all(api::command_path(""));
        }
    }
    ~two_projects() {
        sessions_.clear();
        for (const auto& p : projects_) p->manager->shutdown();
        pool_.join();
    }

    // A client bound to the project "line".
    fixtures::api_client& connect() {
        sessions_.push_back(fixtures::attach_client(
            std::make_shared<client_context>(nullptr, std::static_pointer_cast<client_project>(projects_[0]))));
        return *sessions_.back();
    }
    // A request of `s` handed to the project "press", whatever project the client is bound to.
    json call_press(fixtures::api_client& s, std::string_view cmd, const json& data) {
        const auto id = s.next_id++;
        const std::string text = json{{"id", id}, {"cmd", cmd}, {"data", data}}.dump();
        projects_[1]->manager->on_message(text.data(), text.size(), s.client);
        return s.answer(id);
    }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(pool_, std::move(op), boost::asio::use_future).get();
    }
    user_info stored_user(const std::string& name) {
        return run(auth_->find_realm("internal")->get_user_by_name(name, false));
    }
    v2::guid guid_of(const std::string& name) { return stored_user(name).guid; }
    std::vector<records::log_record> records_of(std::string_view sub_type) const {
        std::vector<records::log_record> out;
        for (auto& r : audit_->records())
            if (r.sub_type == sub_type) out.push_back(r);
        return out;
    }
    json data_of(const std::string& name) {
        std::error_code ec;
        const auto data = store_->load_user_data(guid_of(name), ec);
        EXPECT_FALSE(ec) << ec.message();
        json out = json::object();
        for (const auto& [key, value] : data)
            if (const auto* v = value.get_if<long long>()) out[key] = *v;
        return out;
    }
    std::shared_ptr<client_project> project(std::size_t i) const { return projects_[i]; }
    int user_changes() const { return user_changes_.load(); }

private:
    lumo::test::temp_dir dir_{"kivo_own_account_"};
    boost::asio::thread_pool pool_{4};
    std::unique_ptr<authentication_manager> auth_;
    std::unique_ptr<sqlite_userdata_storage> store_;
    std::shared_ptr<records::memory_record_sink> audit_ = std::make_shared<records::memory_record_sink>();
    command_registry registry_;
    std::vector<std::shared_ptr<fixture_project>> projects_;
    std::vector<std::unique_ptr<fixtures::api_client>> sessions_;
    std::atomic<int> user_changes_{0};
};

json login(fixtures::api_client& s, const std::string& name, const std::string& password) {
    return s.call("user.login", {{"username", name}, {"password", password}});
}

TEST(OwnAccount, PasswordChangeNeedsTheCurrentPasswordAndIsAudited) {
    two_projects p;
    auto& s = p.connect();
    ASSERT_TRUE(login(s, "alice", "Secret-pass-1")["error"].is_null());

    EXPECT_EQ(error_of(s.call("user.setpw", {{"current_password", "wrong-pass-1"}, {"new_password", "Newer-pass-2"}})),
              user_error(3));
    EXPECT_TRUE(p.records_of("changeSecret").empty());

    const json changed = s.call(
        "user.setpw",
        {{"current_password", "Secret-pass-1"}, {"new_password", "Newer-pass-2"}, {"keep_security_token", true}});
    ASSERT_TRUE(changed["error"].is_null()) << changed.dump();
    const auto records = p.records_of("changeSecret");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].data.is_null());
    EXPECT_EQ(records[0].type, "user");

    auto& other = p.connect();
    EXPECT_FALSE(login(other, "alice", "Secret-pass-1")["error"].is_null());
    EXPECT_TRUE(login(other, "alice", "Newer-pass-2")["error"].is_null());

    // A weak new password is the realm's refusal, not a wrong current one.
    EXPECT_FALSE(
        s.call("user.setpw", {{"current_password", "Newer-pass-2"}, {"new_password", "short"}})["error"].is_null());
    EXPECT_EQ(p.records_of("changeSecret").size(), 1u);
}

TEST(OwnAccount, LanguageChangesTheRealmTheSessionAndTheAudit) {
    two_projects p;
    auto& s = p.connect();
    ASSERT_TRUE(login(s, "alice", "Secret-pass-1")["error"].is_null());
    struct step {
        const char* locale;
        json old_language;
        json new_language;
    };
    for (const step& st :
         {step{"de-DE", "en-GB", "de-DE"}, step{"", "de-DE", nullptr}, step{"fr-FR", nullptr, "fr-FR"}}) {
        SCOPED_TRACE(st.locale);
        const json answer = s.call("user.setlang", {{"locale_id", st.locale}});
        ASSERT_TRUE(answer["error"].is_null()) << answer.dump();
        EXPECT_EQ(s.client->get_user().locale_id, st.locale);
        EXPECT_EQ(p.stored_user("alice").locale_id, st.locale);
        const auto records = p.records_of("changeLanguage");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().data,
                  (json{{"version", 0}, {"oldLanguage", st.old_language}, {"newLanguage", st.new_language}}));
    }
}

TEST(OwnAccount, DataIsSetDeletedAndClearedForTheCallerOnly) {
    two_projects p;
    auto& alice = p.connect();
    auto& bob = p.connect();
    ASSERT_TRUE(login(alice, "alice", "Secret-pass-1")["error"].is_null());
    ASSERT_TRUE(login(bob, "bob", "Secret-pass-1")["error"].is_null());

    // Neither user was registered in the store by a command: the first write registers the caller.
    ASSERT_TRUE(alice.call("user.set_data", {{"a", 0}, {"b", 2}})["error"].is_null());
    ASSERT_TRUE(bob.call("user.set_data", {{"a", 5}})["error"].is_null());
    ASSERT_TRUE(alice.call("user.set_data", {{"a", 1}, {"b", nullptr}})["error"].is_null());
    EXPECT_EQ(p.data_of("alice"), (json{{"a", 1}}));
    EXPECT_TRUE(alice.call("user.set_data", json::object())["error"].is_null());
    EXPECT_FALSE(alice.call("user.set_data", json::array({1}))["error"].is_null());

    ASSERT_TRUE(alice.call("user.clear_data")["error"].is_null());
    EXPECT_EQ(p.data_of("alice"), json::object());
    EXPECT_EQ(p.data_of("bob"), (json{{"a", 5}}));
    EXPECT_TRUE(p.records_of("changeUserData").empty());

    // Nobody's own data: the command needs a logged-in session.
    auto& anonymous = p.connect();
    EXPECT_EQ(error_of(anonymous.call("user.set_data", {{"a", 1}})), json::array({"lumo:kivo:api:generic", 7}));
}

TEST(Impersonation, TheSessionTakesTheUserWithAllGroupsAndIsBoundToTheProject) {
    two_projects p;
    auto& s = p.connect();

    // Refusals change nothing and write nothing.
    EXPECT_EQ(error_of(p.call_press(s, "user.impersonate", "$<plant>:alice")), unknown_realm);
    EXPECT_EQ(error_of(p.call_press(s, "user.impersonate", {{"username", "alice"}, {"realm", ""}})), unknown_realm);
    EXPECT_FALSE(p.call_press(s, "user.impersonate", "nobody")["error"].is_null());
    EXPECT_TRUE(p.records_of("impersonate").empty());
    EXPECT_FALSE(s.client->get_user().is_authenticated());
    EXPECT_EQ(s.client->project(), p.project(0));

    // From an anonymous session bound to "line", through the tree of "press".
    const json answer = p.call_press(s, "user.impersonate", "alice");
    ASSERT_TRUE(answer["error"].is_null()) << answer.dump();
    std::vector<std::string> groups;
    for (const auto& g : s.client->get_user().groups) groups.push_back(g.name);
    std::vector<std::string> realm_groups(groups.begin(), groups.end() - 3);
    std::sort(realm_groups.begin(), realm_groups.end());
    EXPECT_EQ(realm_groups, (std::vector<std::string>{"operators", "staff"}));
    std::vector<std::string> builtin(groups.end() - 3, groups.end());
    std::sort(builtin.begin(), builtin.end());
    EXPECT_EQ(builtin, (std::vector<std::string>{"@impersonated", "@system", "@user"}));
    EXPECT_EQ(answer["data"]["username"], "alice");
    EXPECT_EQ(s.client->get_user().username, "alice");
    EXPECT_EQ(s.client->project(), p.project(1));
    EXPECT_EQ(p.user_changes(), 1);

    const std::string alice_guid = p.guid_of("alice").str().c_str();
    auto records = p.records_of("impersonate");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, records::severity::warning);
    EXPECT_EQ(records[0].data, (json{{"version", 0},
                                     {"source", nullptr},
                                     {"target", {{"authRealm", "internal"}, {"userGuid", alice_guid}}},
                                     {"foreignContext", true}}));

    // Again, now from inside "press", by guid.
    const std::string bob_guid = p.guid_of("bob").str().c_str();
    ASSERT_TRUE(p.call_press(s, "user.impersonate", {{"guid", bob_guid}})["error"].is_null());
    records = p.records_of("impersonate");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].data["source"], (json{{"authRealm", "internal"}, {"userGuid", alice_guid}}));
    EXPECT_EQ(records[1].data["foreignContext"], false);
    EXPECT_EQ(s.client->get_user().username, "bob");
}

TEST(LoginList, EveryUserOfTheRealmWithItsRealm) {
    two_projects p;
    auto& s = p.connect();
    const json answer = s.call("user.login_list", json::object());
    ASSERT_TRUE(answer["error"].is_null()) << answer.dump();
    std::vector<std::string> names;
    for (const auto& u : answer["data"]["users"]) {
        EXPECT_EQ(u["realm"], "internal");
        names.push_back(u["username"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));  // the disabled one too
    EXPECT_EQ(error_of(s.call("user.login_list", {{"realm", "plant"}})), unknown_realm);
}

}  // namespace
