#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <sstream>

#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/authentication/initial_user_realm.hpp>
#include <lumo/test/temp_dir.hpp>

#include "realm_test_support.hpp"

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;

namespace {

using lumo::user_db_realm::test::refusal;
using lumo::user_db_realm::test::run;

struct realm_fixture {
    lumo::test::temp_dir dir{"kivo_userdb_"};
    std::unique_ptr<authentication_manager> manager;
    std::shared_ptr<authentication_realm> realm;

    std::shared_ptr<std::ostringstream> log_text = std::make_shared<std::ostringstream>();

    explicit realm_fixture(std::int64_t lockout_seconds = 300,
                           std::function<void(v2::config::store&)> tweak = nullptr) {
        auto env = std::make_shared<realm_environment>();
        env->config_directory = dir.path();
        env->plugin_directory = KIVO_PLUGIN_DIR;
        auto logger =
            std::make_shared<spdlog::logger>("auth", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_text));
        logger->set_level(spdlog::level::trace);
        manager =
            std::make_unique<authentication_manager>(authentication_scope{logger, nullptr, dir.path(), nullptr, env});
        v2::config::store c;
        c.set("password.min_length", v2::io_value(8ll));
        c.set("password.num_digit", v2::io_value(1ll));
        c.set("password.num_uppercase", v2::io_value(1ll));
        c.set("lockout.max_attempts", v2::io_value(3ll));
        c.set("lockout.duration", v2::io_value(static_cast<long long>(lockout_seconds)));
        // Cheap hashes keep the tests quick; the server's defaults are 64 MiB and 3 passes.
        c.set("argon2.memory_cost", v2::io_value(256ll));
        c.set("argon2.iterations", v2::io_value(1ll));
        if (tweak) tweak(c);
        std::error_code ec;
        manager->load_realm("internal", "user_db_realm", std::nullopt, std::nullopt, std::move(c), 0, true, ec);
        EXPECT_FALSE(ec) << ec.message();
        realm = manager->find_realm("internal");
    }

    void create(const std::string& name, const std::string& password, bool disabled = false) {
        user_properties p;
        p.disabled = disabled;
        run(realm->create_user(name, password, p));
    }
};

}  // namespace

TEST(UserDbRealm, AccountTable) {
    realm_fixture f;
    ASSERT_TRUE(f.realm);
    EXPECT_EQ(f.realm->connectivity_state(), v2::connectivity_state::connected);
    // Password rules from the configuration.
    EXPECT_EQ(refusal(f.realm->create_user("weak", "short1A", {})), "weak password");
    EXPECT_EQ(refusal(f.realm->create_user("weak", "nodigitsAtAll", {})), "weak password");
    EXPECT_EQ(refusal(f.realm->create_user("", "Passw0rd!", {})), "invalid username");
    f.create("alice", "Passw0rd!");
    f.create("dora", "Passw0rd!", true);
    EXPECT_EQ(refusal(f.realm->create_user("alice", "Passw0rd!", {})), "user already exists");

    struct row {
        const char* user;
        const char* password;
        const char* expected;  // empty: signed in
    };
    for (const row& r :
         {row{"alice", "Passw0rd!", ""}, row{"alice", "passw0rd!", "invalid credentials"},
          row{"nobody", "Passw0rd!", "invalid credentials"}, row{"dora", "Passw0rd!", "invalid credentials"}}) {
        SCOPED_TRACE(std::string(r.user) + "/" + r.password);
        EXPECT_EQ(refusal(f.manager->authenticate(r.user, r.password, "", false)), r.expected);
    }
    const auto session = run(f.manager->authenticate("alice", "Passw0rd!", "", false));
    EXPECT_TRUE(session.authenticated);
    EXPECT_EQ(session.user.realm, "internal");
    EXPECT_FALSE(session.user.security_token.empty());

    // A password change renews the security token, so earlier tokens stop working.
    const std::string token = f.manager->create_token("internal", session.user.guid, session.user.security_token, 60);
    EXPECT_EQ(run(f.manager->verify_token(token, false)).username, "alice");
    EXPECT_EQ(refusal(f.realm->change_secret("alice", "wrong", "N3wPassword")), "invalid credentials");
    EXPECT_EQ(refusal(f.realm->change_secret("alice", "Passw0rd!", "weak")), "weak password");
    run(f.realm->change_secret("alice", "Passw0rd!", "N3wPassword"));
    EXPECT_EQ(refusal(f.manager->verify_token(token, false)), "invalid credentials");
    EXPECT_TRUE(run(f.manager->authenticate("alice", "N3wPassword", "", false)).authenticated);

    // Files: the private folder 0700, the database 0600, at schema version 7.
    const auto folder = f.dir / "auth-private" / "internal";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "user.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "user.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 7);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(UserDbRealm, LockoutAndRecovery) {
    realm_fixture f(1);
    f.create("bob", "Passw0rd!");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(refusal(f.manager->authenticate("bob", "wrong", "", false)), "invalid credentials");
    // Locked: even the right password is refused until the lock runs out.
    EXPECT_EQ(refusal(f.manager->authenticate("bob", "Passw0rd!", "", false)), "too many login attempts");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(run(f.manager->authenticate("bob", "Passw0rd!", "", false)).authenticated);
    EXPECT_EQ(refusal(f.manager->authenticate("bob", "wrong", "", false)), "invalid credentials");
    EXPECT_TRUE(run(f.manager->authenticate("bob", "Passw0rd!", "", false)).authenticated)
        << "a success resets the count";
}

TEST(UserDbRealm, GroupsRolesAndNesting) {
    realm_fixture f;
    f.create("carol", "Passw0rd!");
    group_properties ops;
    ops.roles.set("operator", v2::auth_role_access::read);
    run(f.realm->create_group("operators", std::move(ops)));
    group_properties staff;
    staff.roles.set("operator", v2::auth_role_access::write);
    staff.roles.set("admin", v2::auth_role_access::supervisor);
    run(f.realm->create_group("staff", std::move(staff)));
    EXPECT_EQ(refusal(f.realm->create_group("staff", {})), "group already exists");
    for (const char* reserved : {"@user", "@nousers", "@staff"})
        EXPECT_FALSE(refusal(f.realm->create_group(reserved, {})).empty()) << reserved;
    const auto operators = run(f.realm->get_group_data_by_name("operators"));
    const auto staff_group = run(f.realm->get_group_data_by_name("staff"));
    const auto carol = run(f.realm->get_user_by_name("carol", false));
    run(f.realm->assign_group_to_group(staff_group.guid(), {operators.guid()}));
    run(f.realm->assign_user_to_group(operators.guid(), {carol.guid}));
    // staff contains operators: putting staff into operators, or a group into itself, would form a cycle.
    EXPECT_FALSE(refusal(f.realm->assign_group_to_group(operators.guid(), {staff_group.guid()})).empty());
    EXPECT_FALSE(refusal(f.realm->assign_group_to_group(staff_group.guid(), {staff_group.guid()})).empty());

    const auto session = run(f.manager->authenticate("carol", "Passw0rd!", "", false));
    ASSERT_EQ(session.user.groups.size(), 2u);
    EXPECT_EQ(session.user.roles.get("operator").bits(), 3u);
    EXPECT_EQ(session.user.roles.get("admin").bits(), 0x80000000u);
    EXPECT_EQ(run(f.realm->get_user_by_name("carol", false)).groups.size(), 1u);
    EXPECT_EQ(run(f.realm->get_user_by_name("carol", true)).groups.size(), 2u);

    run(f.realm->delete_group_by_name("operators"));
    EXPECT_TRUE(run(f.realm->get_user_by_name("carol", true)).groups.empty());
    run(f.realm->delete_user_by_name("carol"));
    EXPECT_EQ(refusal(f.realm->get_user_by_name("carol", false)), "user not found");
}

TEST(UserDbRealm, InitialUserManagerCreatesThePrimaryUser) {
    realm_fixture f;
    EXPECT_EQ(run(f.manager->find_initial_user_realm()), f.realm);
    initial_user_realm adapter(f.realm);
    initial_user_config record;
    record.initial_users.primary_user = "admin";
    record.initial_users.groups.push_back({"admins", {}});
    record.initial_users.users.push_back({"admin", {"admins"}, std::nullopt});
    run(initial_user_manager::create_primary_user(record, adapter, "admin", "Adm1nPassword"));
    EXPECT_TRUE(run(f.manager->authenticate("admin", "Adm1nPassword", "", false)).authenticated);
    EXPECT_EQ(refusal(f.manager->authenticate("admin", "wrong", "", false)), "invalid credentials");
    EXPECT_EQ(run(f.manager->find_initial_user_realm()), nullptr);
}

TEST(UserDbRealm, FullQueueAnswersNotConnected) {
    realm_fixture f(300, [](v2::config::store& c) {
        c.set("queue.capacity", v2::io_value(1ll));
        c.set("argon2.memory_cost", v2::io_value(8192ll));
        c.set("argon2.iterations", v2::io_value(2ll));
    });
    f.create("erin", "Passw0rd!");
    boost::asio::io_context ctx;
    std::vector<std::future<authentication_session>> logins;
    for (int i = 0; i < 5; ++i) {
        logins.push_back(boost::asio::co_spawn(ctx, f.manager->authenticate("erin", "Passw0rd!", "", false),
                                               boost::asio::use_future));
    }
    ctx.run();
    int refused = 0, signed_in = 0;
    for (auto& l : logins) {
        try {
            signed_in += l.get().authenticated ? 1 : 0;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "not connected");
            ++refused;
        }
    }
    EXPECT_GE(refused, 3);
    EXPECT_GE(signed_in, 1);
    EXPECT_EQ(refused + signed_in, 5);
}

TEST(UserDbRealm, NothingSecretReachesTheLog) {
    realm_fixture f;
    f.create("frank", "Fr4nkSecretPw");
    EXPECT_FALSE(refusal(f.manager->authenticate("frank", "Wr0ngSecretPw", "", false)).empty());
    const auto session = run(f.manager->authenticate("frank", "Fr4nkSecretPw", "", false));
    run(f.realm->change_secret("frank", "Fr4nkSecretPw", "N3wFrankSecret"));
    const std::string log = f.log_text->str();
    EXPECT_FALSE(log.empty());
    for (const std::string& secret :
         {std::string("Fr4nkSecretPw"), std::string("Wr0ngSecretPw"), std::string("N3wFrankSecret"),
          std::string("$argon2"), session.user.security_token}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}
