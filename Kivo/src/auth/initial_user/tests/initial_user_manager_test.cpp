#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <lumo/kivo/initial_user/initial_user_manager.hpp>

namespace lumo::kivo {
namespace {

namespace v2 = iosdk::v2;
using boost::asio::awaitable;
using manager = initial_user_manager;

// A realm that records every call as a line of text and refuses the call named in `refuse`.
class scripted_realm : public manager::realm {
public:
    std::vector<std::string> calls;
    std::set<std::string> refuse;  // e.g. "create_group b"
    bool refuse_requirements = false;
    std::vector<manager::user_info> existing_users;
    std::map<std::string, std::string> passwords;  // by user name
    std::map<std::string, manager::user_properties> user_properties;
    std::set<std::string> users, groups;

    awaitable<std::vector<manager::user_info>> list_users() override {
        record("list_users");
        co_return existing_users;
    }
    awaitable<void> create_group(std::string name, manager::group_properties properties) override {
        record("create_group " + name);
        EXPECT_TRUE(properties.roles.empty());
        groups.insert(name);
        co_return;
    }
    awaitable<manager::group_info> get_group_by_name(std::string name) override {
        record("get_group_by_name " + name);
        co_return manager::group_info{id_of(name), name};
    }
    awaitable<void> assign_member_groups(v2::guid group, std::vector<v2::guid> members) override {
        record("assign_member_groups " + name_of(group) + " <- " + names_of(members));
        co_return;
    }
    awaitable<manager::password_requirements> get_password_requirements() override {
        if (refuse_requirements) throw std::runtime_error("no requirements");
        record("get_password_requirements");
        co_return manager::password_requirements{12, 2, 2, 2, 2};
    }
    awaitable<void> create_user(std::string name, std::string secret, manager::user_properties properties) override {
        record("create_user " + name + (properties.disabled ? " disabled" : " enabled") +
               (properties.locale.empty() ? "" : " locale=" + properties.locale));
        passwords[name] = secret;
        user_properties[name] = properties;
        users.insert(name);
        co_return;
    }
    awaitable<manager::user_info> get_user_by_name(std::string name, bool resolve_all) override {
        record("get_user_by_name " + name);
        EXPECT_FALSE(resolve_all);
        co_return manager::user_info{id_of(name), name};
    }
    awaitable<void> assign_to_group(v2::guid group, std::vector<v2::guid> members) override {
        record("assign_to_group " + name_of(group) + " <- " + names_of(members));
        co_return;
    }
    awaitable<void> delete_user_by_name(std::string name) override {
        record("delete_user_by_name " + name);
        if (!users.erase(name)) throw std::runtime_error("no such user");
        co_return;
    }
    awaitable<void> delete_group_by_name(std::string name) override {
        record("delete_group_by_name " + name);
        if (!groups.erase(name)) throw std::runtime_error("no such group");
        co_return;
    }

private:
    std::map<std::string, v2::guid> ids_;
    void record(std::string call) {
        calls.push_back(call);
        if (refuse.count(call)) throw std::runtime_error("refused: " + call);
    }
    v2::guid id_of(const std::string& name) {
        auto [it, added] = ids_.try_emplace(name, v2::guid(ids_.size() + 1, 7));
        return it->second;
    }
    std::string name_of(v2::guid id) const {
        for (const auto& [name, g] : ids_)
            if (g == id) return name;
        return "?";
    }
    std::string names_of(const std::vector<v2::guid>& ids) const {
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + name_of(id);
        return out;
    }
};

void run(awaitable<void> work) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

initial_user_config record(const char* text) {
    return initial_user_config::from_json(
        lumo::json::parse(std::string(R"({"version": 0, "initialUsers": )") + text + "}"));
}

// Groups "ops" and "admins" (admins is a member group of ops), the primary user "admin" and one more user.
const char* const two_groups = R"({"primaryUser": "admin", "customUsername": false,
    "groups": [{"groupname": "ops", "members": ["admins"]}, {"groupname": "admins", "members": []}],
    "users": [{"username": "admin", "groups": ["admins", "ops"], "localeId": "de"},
              {"username": "viewer", "groups": ["ops"]}]})";

TEST(InitialUserManager, CreatesGroupsThenPrimaryThenOtherUsers) {
    scripted_realm realm;
    run(manager::create_primary_user(record(two_groups), realm, "admin", "S3cret-pw!"));
    const std::vector<std::string> expected{
        "list_users",
        "create_group ops",
        "get_group_by_name ops",
        "create_group admins",
        "get_group_by_name admins",
        "assign_member_groups ops <- admins",
        "get_password_requirements",
        "create_user admin enabled locale=de",
        "get_user_by_name admin",
        "assign_to_group admins <- admin",
        "assign_to_group ops <- admin",
        "create_user viewer disabled",
        "get_user_by_name viewer",
        "assign_to_group ops <- viewer",
    };
    EXPECT_EQ(realm.calls, expected);
    EXPECT_EQ(realm.passwords["admin"], "S3cret-pw!");
    EXPECT_GE(realm.passwords["viewer"].size(), 12u);
    for (const auto& [name, properties] : realm.user_properties) {
        EXPECT_EQ(properties.password_validity_duration, 7776000);
        EXPECT_EQ(properties.attributes, (std::map<std::string, std::string>{{"passwordForceExpired", "false"}}));
    }
}

TEST(InitialUserManager, RemovesWhatTheRunCreatedWhenTheRealmRefuses) {
    struct row {
        const char* refused;
        std::vector<std::string> cleanup;  // the calls after the refused one
    } rows[] = {
        // The second group is refused: the first goes again, no user was created.
        {"create_group admins",
         {"delete_user_by_name admin", "delete_user_by_name admin", "delete_user_by_name viewer",
          "delete_group_by_name ops"}},
        // A later user step is refused: both groups and both users go.
        {"assign_to_group ops <- viewer",
         {"delete_user_by_name admin", "delete_user_by_name admin", "delete_user_by_name viewer",
          "delete_group_by_name ops", "delete_group_by_name admins"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.refused);
        scripted_realm realm;
        realm.refuse = {r.refused};
        try {
            run(manager::create_primary_user(record(two_groups), realm, "admin", "pw"));
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("refused: ") + r.refused);
        }
        const auto refused_at = std::find(realm.calls.begin(), realm.calls.end(), r.refused);
        ASSERT_NE(refused_at, realm.calls.end());
        EXPECT_EQ(std::vector<std::string>(refused_at + 1, realm.calls.end()), r.cleanup);
        EXPECT_TRUE(realm.users.empty());
        EXPECT_TRUE(realm.groups.empty());
    }
}

TEST(InitialUserManager, RefusesBeforeTouchingTheRealm) {
    struct row {
        const char* config;
        const char* username;
        int code;
        const char* text;
    } rows[] = {
        {R"({"primaryUser": "admin", "customUsername": false, "groups": [], "users": []})", "admin", 6,
         "Primary user not contained in list of users."},
        {R"({"primaryUser": "root", "customUsername": false, "groups": [], "users": [{"username": "admin", "groups": []}]})",
         "root", 6, "Primary user not contained in list of users."},
        {R"({"primaryUser": "a", "customUsername": false, "groups": [{"groupname": "g", "members": ["h"]}],
             "users": [{"username": "a", "groups": ["x"]}]})",
         "a", 7, "User \"a\" is member of unknown group \"x\"."},
        {R"({"primaryUser": "a", "customUsername": false, "groups": [{"groupname": "g", "members": ["h"]}],
             "users": [{"username": "a", "groups": ["g"]}]})",
         "a", 8, "Group \"g\" is member of unknown group \"h\"."},
        {R"({"primaryUser": "", "customUsername": false, "groups": [], "users": [{"username": "", "groups": []}]})",
         "x", 9, "Primary username not set but client also not allowed to set custom username."},
        {R"({"primaryUser": "admin", "customUsername": false, "groups": [], "users": [{"username": "admin", "groups": []}]})",
         "bob", 3, "Given username is not allowed for primary user. No custom user names allowed."},
        {R"({"primaryUser": "admin", "customUsername": true, "groups": [],
             "users": [{"username": "admin", "groups": []}, {"username": "viewer", "groups": []}]})",
         "viewer", 4, "Given username is not allowed for primary user. Username already reserved."},
        {R"({"primaryUser": "", "customUsername": true, "groups": [], "users": [{"username": "", "groups": []}]})", "",
         5, "Username must not be empty."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        scripted_realm realm;
        try {
            run(manager::create_primary_user(record(r.config), realm, r.username, "pw"));
            FAIL();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(static_cast<initial_user_manager_errc>(r.code)));
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(r.text).size()), r.text);
        }
        // Validation fails before the realm is asked; a refused username after the user list only.
        EXPECT_LE(realm.calls.size(), 1u);
        EXPECT_TRUE(realm.users.empty());
    }

    scripted_realm occupied;
    occupied.existing_users.push_back({v2::guid(1, 1), "someone"});
    try {
        run(manager::create_primary_user(record(two_groups), occupied, "admin", "pw"));
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(initial_user_manager_errc::users_already_exist));
    }
    EXPECT_EQ(occupied.calls, std::vector<std::string>{"list_users"});
}

TEST(InitialUserManager, ErrorCategory) {
    const auto& category = initial_user_manager_error_category();
    EXPECT_STREQ(category.name(), "lumo:kivo:initial_user_manager");
    const char* const messages[] = {"no error",
                                    "in use",
                                    "users already exist",
                                    "custom username not allowed",
                                    "username reserved",
                                    "username empty",
                                    "no template for primary user",
                                    "user in unknown group",
                                    "group in unknown group",
                                    "no username"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(category.message(i), messages[i]);
    EXPECT_EQ(category.message(10), "(unknown error)");
}

TEST(InitialUserManager, OneCreationAtATime) {
    manager m;
    {
        auto held = m.acquire();
        try {
            auto second = m.acquire();
            FAIL();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(initial_user_manager_errc::in_use));
            EXPECT_EQ(e.code().message(), "in use");
        }
        EXPECT_TRUE(m.in_use());
    }
    EXPECT_FALSE(m.in_use());
    auto again = m.acquire();
}

// A fresh project's record lists nobody: the client is told to choose the name, and creating with that
// name must then work rather than fail for want of a template.
TEST(InitialUserManager, FreshProjectRecordAdvertisesWhatCreationDoes) {
    const initial_user_config fresh;
    EXPECT_EQ(manager::get_initializable_user(fresh), (manager::initializable_user{std::nullopt, true}));
    lumo::json answer;
    to_json(answer, manager::get_initializable_user(fresh));
    EXPECT_EQ(answer, lumo::json::parse(R"({"custom_username": true, "username": null})"));
    scripted_realm realm;
    run(manager::create_primary_user(fresh, realm, "bob", "pw"));
    EXPECT_EQ(realm.calls, (std::vector<std::string>{"list_users", "get_password_requirements",
                                                     "create_user bob enabled", "get_user_by_name bob"}));

    EXPECT_EQ(manager::get_initializable_user(record(two_groups)), (manager::initializable_user{"admin", false}));
    const auto broken = record(R"({"primaryUser": "a", "customUsername": false, "groups": [], "users": []})");
    EXPECT_EQ(manager::get_initializable_user(broken), (manager::initializable_user{std::nullopt, true}));
}

TEST(InitialUserManager, PasswordsAreNeverLogged) {
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    logger->set_level(spdlog::level::trace);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    scripted_realm realm;
    realm.refuse_requirements = true;  // the defaults serve
    run(manager::create_primary_user(record(two_groups), realm, "admin", "S3cret-pw!"));
    scripted_realm failing;
    failing.refuse = {"get_user_by_name viewer"};
    EXPECT_THROW(run(manager::create_primary_user(record(two_groups), failing, "admin", "0ther-pw!")),
                 std::runtime_error);
    spdlog::set_default_logger(previous);

    const auto text = log.str();
    EXPECT_NE(text.find("admin"), std::string::npos);
    for (const auto* r : {&realm, &failing})
        for (const auto& [name, password] : r->passwords) {
            SCOPED_TRACE(name);
            EXPECT_EQ(text.find(password), std::string::npos);
        }
    // Without the realm's requirements the defaults hold: at least 8 characters, one of each class.
    const auto& generated = realm.passwords["viewer"];
    EXPECT_GE(generated.size(), 8u);
    EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), [](unsigned char c) { return std::isupper(c); }));
    EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), [](unsigned char c) { return std::islower(c); }));
    EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), [](unsigned char c) { return std::isdigit(c); }));
    EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), [](unsigned char c) { return !std::isalnum(c); }));
}

}  // namespace
}  // namespace lumo::kivo
