#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/authentication/auth_backend_context.hpp>
#include <lumo/kivo/authentication/builtin_realm.hpp>
#include <lumo/kivo/authentication/initial_user_realm.hpp>

#include "test_support.hpp"

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using auth_test::realm_config;
using auth_test::run;

namespace {

std::error_code load(authentication_manager& m, std::string_view name, std::string_view library,
                     v2::config::store config = realm_config(), std::int64_t priority = 0) {
    std::error_code ec;
    m.load_realm(name, std::filesystem::path(library), std::nullopt, std::nullopt, std::move(config), priority, true,
                 ec);
    return ec;
}

std::vector<std::string> realm_names(const authentication_manager& m) {
    std::vector<std::string> out;
    for (const auto& r : m.realms()) out.emplace_back(r->name());
    return out;
}

// An access list as the callers pass it: group name to bits.
struct rights_list {
    std::map<std::string, std::int32_t, std::less<>> entries;
    std::int32_t get(std::string_view name) const {
        const auto it = entries.find(name);
        return it == entries.end() ? 0 : it->second;
    }
};

}  // namespace

TEST(AuthenticationManager, NewManagerHoldsOnlyTheBuiltinRealm) {
    auth_test::manager_fixture f;
    auto m = f.make();
    EXPECT_EQ(realm_names(*m), std::vector<std::string>{"builtin"});
    EXPECT_EQ(m->default_realm(), m->find_realm("builtin"));
    EXPECT_EQ(m->default_realm()->connectivity_state(), v2::connectivity_state::connected);
    try {
        run(m->authenticate("alice", "secret", "", true));
        ADD_FAILURE() << "built-in realm authenticated";
    } catch (const v2::io_exception& e) {
        EXPECT_STREQ(e.what(), "not supported");
    }
    // The built-in groups are found by guid and name, and listed in their fixed order.
    const auto realm = m->find_realm("builtin");
    const auto groups = run(realm->list_groups());
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups.front().groupname(), "@user");
    EXPECT_EQ(groups.back().groupname(), "@owner");
    const auto user_group = run(realm->get_group(v2::guid::from_string("87ec3d4c-c84a-4093-a68f-6429767390f0")));
    EXPECT_EQ(user_group.identity.name, "@user");
    EXPECT_THROW(run(realm->get_group_data_by_name("@User")), v2::io_exception);
    EXPECT_TRUE(run(realm->list_users()).empty());

    EXPECT_FALSE(m->remove_realm("nothing"));
    EXPECT_TRUE(m->remove_realm("builtin"));
    EXPECT_EQ(m->default_realm(), nullptr);
    try {
        run(m->authenticate("alice", "secret", "", true));
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(authentication_manager_errc::unknown_realm));
        EXPECT_NE(std::string(e.what()).find("No realm configured"), std::string::npos);
    }
}

TEST(AuthenticationManager, RealmLoadingTable) {
    auth_test::manager_fixture f;
    auto m = f.make();
    auto failing_init = realm_config();
    failing_init.set("fail_init", v2::io_value(1ll));
    auto failing_start = realm_config();
    failing_start.set("fail_start", v2::io_value(1ll));
    struct row {
        const char* name;
        const char* library;
        v2::config::store config;
        std::int64_t priority;
        std::error_code expected;
    };
    const auto e = [](authentication_manager_errc c) { return make_error_code(c); };
    std::vector<row> rows;
    rows.push_back({"five", "auth_test_realm", realm_config(), 5, {}});
    rows.push_back({"ten", "auth_test_realm", realm_config(), 10, {}});
    rows.push_back({"ten", "auth_test_realm", realm_config(), 1, e(authentication_manager_errc::already_exists)});
    rows.push_back(
        {"nofactory", "auth_test_realm_nofactory", realm_config(), 0, e(authentication_manager_errc::no_entrypoint)});
    rows.push_back({"badfactory", "auth_test_realm_badfactory", realm_config(), 0,
                    e(authentication_manager_errc::realm_init_failed)});
    rows.push_back({"noinit", "auth_test_realm", failing_init, 0, e(authentication_manager_errc::realm_init_failed)});
    rows.push_back({"nostart", "auth_test_realm", failing_start, 0, e(authentication_manager_errc::realm_init_failed)});
    // Only the bare library name counts, resolved in the plug-in directory; a Windows form is reduced to it.
    rows.push_back({"stored", "C:\\Program Files\\realms\\auth_test_realm.dll", realm_config(), 3, {}});
    rows.push_back({"pathed", "/usr/lib/../../tmp/auth_test_realm", realm_config(), 2, {}});
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
        rows.push_back({bad, "auth_test_realm", realm_config(), 0, e(authentication_manager_errc::invalid_realm_name)});
    }
    rows.push_back({"dots", "..", realm_config(), 0, e(authentication_manager_errc::invalid_realm_name)});
    for (auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + r.library);
        EXPECT_EQ(load(*m, r.name, r.library, std::move(r.config), r.priority), r.expected);
    }
    std::error_code missing = load(*m, "missing", "no_such_realm");
    EXPECT_TRUE(missing) << "a library that does not exist loads nothing";
    EXPECT_EQ(load(*m, std::string_view("nul\0x", 5), "auth_test_realm"),
              make_error_code(authentication_manager_errc::invalid_realm_name));

    EXPECT_EQ(realm_names(*m), (std::vector<std::string>{"ten", "five", "stored", "pathed", "builtin"}));
    EXPECT_EQ(m->default_realm()->name(), "ten");

    // Records: one success per listed realm, one failure with the realm's own message for init and start.
    int success = 0;
    std::vector<std::string> failures;
    for (const auto& rec : f.records->records()) {
        if (rec.type != "authRealm") continue;
        if (rec.sub_type == "loadSuccess") {
            ++success;
            EXPECT_EQ(rec.data["features"], lumo::json::parse(R"(["user_change_password","manage_users"])"));
            EXPECT_EQ(rec.data["version"]["build"], 4);
        }
        if (rec.sub_type == "loadFailed") failures.push_back(rec.data["unlocalizedErrorMessage"].get<std::string>());
    }
    EXPECT_EQ(success, 4);
    EXPECT_EQ(failures, (std::vector<std::string>{"step refused", "step refused"}));
}

TEST(AuthenticationManager, TrustDecisionTable) {
    using r = v2::auth_network_trust_requirement;
    constexpr auto C = login_outcome::complete, P = login_outcome::pending, X = login_outcome::refused;
    struct row {
        bool trusted;
        std::uint32_t requirement;
        std::int32_t status;
        login_outcome expected;
    };
    const row rows[] = {
        // untrusted callers
        {false, 0, 0, C},
        {false, 0, 1, P},
        {false, 0, 2, P},
        {false, 1, 0, X},
        {false, 1, 1, P},
        {false, 1, 2, P},
        {false, 2, 0, X},
        {false, 2, 1, P},
        {false, 2, 2, P},
        {false, 3, 0, X},
        {false, 3, 1, X},
        {false, 3, 2, X},
        // trusted callers
        {true, 0, 0, C},
        {true, 0, 1, P},
        {true, 0, 2, P},
        {true, 1, 0, C},
        {true, 1, 1, P},
        {true, 2, 0, C},
        {true, 2, 1, C},
        {true, 2, 2, P},
        {true, 3, 0, C},
        {true, 3, 1, P},
        // an unknown status refuses; an unknown requirement is the strictest
        {true, 0, 7, X},
        {false, 0, -1, X},
        {false, 9, 0, X},
        {true, 9, 0, C},
    };
    for (const auto& x : rows) {
        EXPECT_EQ(decide_login(x.trusted, static_cast<r>(x.requirement), x.status), x.expected)
            << "trusted=" << x.trusted << " requirement=" << x.requirement << " status=" << x.status;
    }
}

TEST(AuthenticationManager, LoginThroughEachCompletionForm) {
    struct row {
        const char* name;
        long long mode;
        const char* error;  // empty: the login succeeds
    };
    for (const row& r : {row{"inline", 0, ""}, row{"worker thread", 1, ""}, row{"dropped", 2, "Promise abandoned."},
                         row{"completed twice", 3, ""}}) {
        SCOPED_TRACE(r.name);
        auth_test::manager_fixture f;
        auto m = f.make();
        ASSERT_FALSE(load(*m, "r", "auth_test_realm", realm_config(r.mode)));
        try {
            const auto session = run(m->authenticate("alice", "secret", "", false));
            ASSERT_STREQ(r.error, "");
            EXPECT_TRUE(session.authenticated);
            EXPECT_EQ(session.user.username, "alice");
            EXPECT_EQ(session.user.realm, "r");
            ASSERT_EQ(session.user.groups.size(), 2u);
            EXPECT_EQ(session.user.groups[0].name, "operators");
            // Roles come from the user's groups and their parents.
            EXPECT_EQ(session.user.roles.get("operator").bits(), 3u);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
        // A wrong password is the realm's refusal (or the abandonment of a realm that drops requests).
        if (r.mode == 2) {
            EXPECT_THROW(run(m->authenticate("alice", "wrong", "", false)), lumo::utils::promise_abandoned_error);
        } else {
            EXPECT_THROW(run(m->authenticate("alice", "wrong", "", false)), realm_exception);
        }
    }
}

TEST(AuthenticationManager, PendingAndRefusedLoginsFollowTheTrustDecision) {
    auth_test::manager_fixture f;
    auto m = f.make();
    ASSERT_FALSE(load(*m, "mfa", "auth_test_realm", realm_config(1, 1), 2));
    ASSERT_FALSE(load(*m, "strict", "auth_test_realm", realm_config(1, 0, 3), 1));
    ASSERT_FALSE(load(*m, "odd", "auth_test_realm", realm_config(1, 5), 0));
    const auto pending = run(m->authenticate_in_realm("mfa", "bob", "hunter22", "", false));
    EXPECT_FALSE(pending.authenticated);
    EXPECT_EQ(pending.mfa_token, "mfa-1");
    EXPECT_EQ(pending.realm.lock(), m->find_realm("mfa"));
    try {
        run(m->authenticate_in_realm("strict", "bob", "hunter22", "", false));
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(user_errc::trusted_network_required));
    }
    try {
        run(m->authenticate_in_realm("odd", "bob", "hunter22", "", true));
        ADD_FAILURE();
    } catch (const v2::io_exception& e) {
        EXPECT_STREQ(e.what(), "invalid credentials");
    }
    try {
        run(m->authenticate_in_realm("MFA", "bob", "hunter22", "", true));
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Realm MFA not found"), std::string::npos);
    }
}

TEST(AuthenticationManager, RealmRemovedWhileALoginIsInFlight) {
    auth_test::manager_fixture f;
    auto m = f.make();
    ASSERT_FALSE(load(*m, "slow", "auth_test_realm", realm_config(1, 0, 0, 150)));
    boost::asio::io_context ctx;
    auto login = boost::asio::co_spawn(ctx, m->authenticate("alice", "secret", "", false), boost::asio::use_future);
    ctx.poll();  // the request is out
    EXPECT_TRUE(m->remove_realm("slow"));
    ctx.run();
    EXPECT_TRUE(login.get().authenticated);

    // An error keeps its realm's library mapped after realm and manager are gone.
    ASSERT_FALSE(load(*m, "again", "auth_test_realm"));
    std::exception_ptr kept;
    try {
        run(m->find_realm("again")->get_user_by_name("nobody", false));
    } catch (const realm_exception&) {
        kept = std::current_exception();
    }
    ASSERT_TRUE(kept);
    m.reset();
    try {
        std::rethrow_exception(kept);
    } catch (const realm_exception& e) {
        EXPECT_STREQ(e.error().category().name(), "test-realm");
        EXPECT_EQ(std::string(e.error().message().c_str()), "no such user here");
    }
}

TEST(AuthenticationManager, UsersGroupsAndInitialUserRealm) {
    auth_test::manager_fixture f;
    auto m = f.make();
    ASSERT_FALSE(load(*m, "r", "auth_test_realm", realm_config(1)));
    const auto realm = m->find_realm("r");
    const auto direct = run(realm->get_user_by_name("alice", false));
    ASSERT_EQ(direct.groups.size(), 1u);
    EXPECT_EQ(direct.groups[0].name, "operators");
    EXPECT_EQ(run(realm->get_user_by_name("alice", true)).groups.size(), 2u);
    const auto users = run(realm->list_users());
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].groups.size(), 1u);
    EXPECT_TRUE(users[1].groups.empty());
    // The realm has users, so no realm takes the initial user.
    EXPECT_EQ(run(m->find_initial_user_realm()), nullptr);

    const auto ids = run(m->resolve_groups({v2::guid{2, 2}, v2::guid{2, 1}, v2::guid{9, 9}}));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].name, "operators");
    EXPECT_EQ(ids[1].name, "staff");
    EXPECT_TRUE(run(m->resolve_groups({})).empty());
}

TEST(AuthenticationManager, AccessRightsTable) {
    auth_test::manager_fixture f;
    auto m = f.make();
    ASSERT_FALSE(load(*m, "r", "auth_test_realm"));
    rights_list list{{{"@all", 1}, {"@user", 2}, {"all", 4}, {"operators", 8}, {"Operators", 2}, {"staff", 0}}};

    user_info anonymous;
    EXPECT_EQ(m->get_access_rights(anonymous, list, std::nullopt), 1);

    user_info logged_in;
    logged_in.username = "bob";
    EXPECT_EQ(m->get_access_rights(logged_in, list, std::nullopt), 7);

    // A group no realm has named yet grants nothing; once a login has named it, it does.
    user_info member = logged_in;
    member.groups.emplace_back(v2::guid{2, 1}, "operators", "r");
    member.groups.emplace_back(v2::guid{2, 1}, "operators", "r");
    EXPECT_EQ(m->get_access_rights(member, list, std::nullopt), 7);
    run(m->authenticate("alice", "secret", "", false));
    EXPECT_EQ(m->get_access_rights(member, list, std::nullopt), 15);

    // Role bits: 1, 2, 4 and 0x80000000 map to 1, 2, 4 and 8; others add nothing; a missing role gives nothing.
    user_info roled = anonymous;
    roled.roles.set("all4", v2::auth_role_access_set{v2::auth_role_access::read, v2::auth_role_access::write,
                                                     v2::auth_role_access::lock, v2::auth_role_access::supervisor});
    roled.roles.set("other", v2::auth_role_access_set::from_bits(0x70));
    EXPECT_EQ(m->get_access_rights(roled, rights_list{}, "all4"), 15);
    EXPECT_EQ(m->get_access_rights(roled, rights_list{}, "other"), 0);
    EXPECT_EQ(m->get_access_rights(roled, list, "missing"), 1);
    EXPECT_EQ(m->get_access_rights(roled, rights_list{}, std::nullopt), 0);

    // A limited server keeps only read.
    m->set_limited(true);
    EXPECT_EQ(m->get_access_rights(member, list, std::nullopt), 1);
    EXPECT_EQ(m->get_access_rights(roled, rights_list{}, "all4"), 1);
}

TEST(AuthenticationManager, BackendContextPaths) {
    auto env = std::make_shared<realm_environment>();
    env->config_directory = "/srv/velmo/./config/x/..";
    env->resources_directory = "/opt/velmo/resources";
    auto server = std::make_shared<auth_backend_context>("user_db_realm", "a/b:c", env, nullptr);
    const auto text = [](v2::utility::string s) { return std::string(s.c_str(), s.size()); };
    EXPECT_EQ(text(server->backend_data_directory()), "/srv/velmo/config/");
    EXPECT_EQ(text(server->private_extension_directory()), "/srv/velmo/config/auth-private/a_b_c");
    EXPECT_EQ(text(server->shared_extension_directory()), "/srv/velmo/config/auth-shared/user_db_realm");
    EXPECT_EQ(text(server->project_directory()), "");
    // An unnamed realm (one made only to inspect its library) has no private directory; dots never escape.
    EXPECT_EQ(text(auth_backend_context("lib", "", env, nullptr).private_extension_directory()), "");
    EXPECT_EQ(text(auth_backend_context("lib", "..", env, nullptr).private_extension_directory()), "");
    auto project_env = std::make_shared<realm_environment>(*env);
    project_env->projects_directory = "/srv/velmo/projects";
    project_env->project_data_directory = "/srv/velmo/projects/p1/data";
    auth_backend_context project("lib", "a/b:c", project_env, nullptr);
    EXPECT_EQ(text(project.private_extension_directory()), "/srv/velmo/projects/p1/data/auth-realms/a_b_c");
    EXPECT_EQ(text(project.project_directory()), "/srv/velmo/projects");
    v2::io_error error;
    (void)project.lookup_data_type(v2::plc_identifier{}, error);
    EXPECT_EQ(error.code(), 0x7fffffff);
}

TEST(AuthenticationManager, SecondCompletionIsIgnoredAndLoggedOnce) {
    auth_test::manager_fixture f;
    auto text = std::make_shared<std::ostringstream>();
    auto scope = f.scope();
    scope.logger = std::make_shared<spdlog::logger>("auth", std::make_shared<spdlog::sinks::ostream_sink_mt>(*text));
    authentication_manager m(std::move(scope));
    ASSERT_FALSE(load(m, "twice", "auth_test_realm", realm_config(3)));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(m.authenticate("alice", "secret", "", false)).authenticated);
    const std::string log = text->str();
    std::size_t count = 0;
    for (auto at = log.find("more than once"); at != std::string::npos; at = log.find("more than once", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << "once per request, whatever the realm does next";
}
