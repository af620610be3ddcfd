// The realm's second factor through the plug-in interface, on the real clock: codes are computed for the
// current step and the next one, which the one-step window accepts.

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/test/temp_dir.hpp>

#include "realm_test_support.hpp"

#include "../src/second_factor.hpp"

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using namespace lumo::kivo;

namespace {

using lumo::user_db_realm::test::refusal;
using lumo::user_db_realm::test::run;

std::string message(const v2::io_error& e) {
    if (e.code() == 0) return "";
    const auto m = e.category().message(e.code());
    return std::string(m.c_str(), m.size());
}

struct setup_callback final : v2::make_object_implementation<ifc::async_setup_mfa_otp_callback> {
    std::promise<std::pair<std::string, std::string>> secret_and_id;
    std::promise<std::string> error;
    void complete(const v2::auth_otp_prepare_result& r, const v2::io_error& e) override {
        error.set_value(message(e));
        const auto* totp = r.parameters.time_based();
        if (!totp) return secret_and_id.set_value({});
        EXPECT_EQ(totp->code_length, 6u);
        EXPECT_EQ(std::string(totp->hmac_algorithm.c_str()), "SHA1");
        EXPECT_EQ(totp->time_step_period, 30u);
        secret_and_id.set_value({totp->secret.c_str(), r.mfa_id.c_str()});
    }
};

struct done_callback final : v2::make_object_implementation<ifc::async_modify_authentication_user_callback> {
    std::promise<std::string> error;
    void complete(const v2::io_error& e) override { error.set_value(message(e)); }
};

struct realm_fixture {
    lumo::test::temp_dir dir{"kivo_userdb_mfa_"};
    std::unique_ptr<authentication_manager> manager;
    std::shared_ptr<authentication_realm> realm;

    realm_fixture() {
        auto env = std::make_shared<realm_environment>();
        env->config_directory = dir.path();
        env->plugin_directory = KIVO_PLUGIN_DIR;
        auto logger = std::make_shared<spdlog::logger>("auth", std::make_shared<spdlog::sinks::null_sink_mt>());
        manager =
            std::make_unique<authentication_manager>(authentication_scope{logger, nullptr, dir.path(), nullptr, env});
        v2::config::store c;
        c.set("lockout.max_attempts", v2::io_value(3ll));
        c.set("argon2.memory_cost", v2::io_value(256ll));
        c.set("argon2.iterations", v2::io_value(1ll));
        std::error_code ec;
        manager->load_realm("internal", "user_db_realm", std::nullopt, std::nullopt, std::move(c), 0, true, ec);
        EXPECT_FALSE(ec) << ec.message();
        realm = manager->find_realm("internal");
    }

    v2::guid create(const std::string& name, std::map<std::string, std::string> attributes = {}) {
        user_properties p;
        p.attributes = std::move(attributes);
        run(realm->create_user(name, "Passw0rd!", p));
        return run(realm->get_user_by_name(name, false)).guid;
    }

    // Starts an enrolment: {secret, reference}, or the refusal in `error`.
    std::pair<std::string, std::string> setup(const v2::guid& user, std::string& error) {
        auto cb = ifc::object_ptr<setup_callback>::adopt(new setup_callback);
        auto result = cb->secret_and_id.get_future();
        auto refused = cb->error.get_future();
        const auto e = realm->extension()->setup_mfa_otp(user, ifc::object_ptr<ifc::async_setup_mfa_otp_callback>(cb));
        if (e.code() != 0) {
            error = message(e);
            return {};
        }
        error = refused.get();
        return result.get();
    }

    std::string reset(const v2::guid& user) {
        auto cb = ifc::object_ptr<done_callback>::adopt(new done_callback);
        auto done = cb->error.get_future();
        const auto e =
            realm->extension()->reset_mfa(user, ifc::object_ptr<ifc::async_modify_authentication_user_callback>(cb));
        return e.code() != 0 ? message(e) : done.get();
    }
};

std::int64_t current_step() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           30;
}

std::string code(const std::string& secret, std::int64_t step) {
    return lumo::user_db_realm::hotp_code(*lumo::user_db_realm::base32_decode(secret), static_cast<std::uint64_t>(step),
                                          6);
}

}  // namespace

TEST(UserDbRealmMfa, EnrolLoginRecoverAndReset) {
    realm_fixture f;
    const auto alice = f.create("alice");
    EXPECT_TRUE(run(f.manager->authenticate("alice", "Passw0rd!", "", false)).authenticated);

    std::string error;
    const auto [secret, enrolment] = f.setup(alice, error);
    ASSERT_EQ(error, "");
    EXPECT_FALSE(run(f.realm->get_user(alice, false)).mfa_enabled) << "not before the first code";
    const std::int64_t step = current_step();
    run(f.realm->verify_mfa(enrolment, code(secret, step)));
    const auto enrolled = run(f.realm->get_user(alice, false));
    EXPECT_TRUE(enrolled.mfa_enabled);
    EXPECT_TRUE(enrolled.missing_recovery_keys);
    f.setup(alice, error);
    EXPECT_EQ(error, "mfa already setup");

    // A password login now waits for the code under a fresh reference.
    const auto pending = run(f.manager->authenticate("alice", "Passw0rd!", "", false));
    EXPECT_FALSE(pending.authenticated);
    ASSERT_FALSE(pending.mfa_token.empty());
    EXPECT_EQ(pending.realm.lock(), f.realm);
    EXPECT_EQ(refusal(f.realm->verify_mfa(pending.mfa_token, code(secret, step))), "invalid credentials")
        << "the enrolment's code is spent";
    run(f.realm->verify_mfa(pending.mfa_token, code(secret, step + 1)));
    EXPECT_NE(run(f.manager->authenticate("alice", "Passw0rd!", "", false)).mfa_token, pending.mfa_token);

    // Recovery keys stand in for the code, each once.
    const auto keys = f.realm->generate_recovery_keys(std::string(alice.str().c_str()));
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_FALSE(run(f.realm->get_user(alice, false)).missing_recovery_keys);
    const auto recovered = run(f.manager->authenticate("alice", "Passw0rd!", keys[0], false));
    EXPECT_TRUE(recovered.authenticated);
    EXPECT_EQ(refusal(f.manager->authenticate("alice", "Passw0rd!", keys[0], false)), "invalid credentials");
    EXPECT_EQ(refusal(f.manager->authenticate("alice", "wrong", keys[1], false)), "invalid credentials");
    EXPECT_TRUE(f.realm->generate_recovery_keys("00000000-0000-0000-0000-00000000dead").empty());

    // Reset: logins need the password only.
    EXPECT_EQ(f.reset(alice), "");
    EXPECT_TRUE(run(f.manager->authenticate("alice", "Passw0rd!", "", false)).authenticated);
    EXPECT_FALSE(run(f.realm->get_user(alice, false)).mfa_enabled);
    EXPECT_EQ(f.reset(v2::guid::make_random()), "user not found");
}

TEST(UserDbRealmMfa, WrongCodesCountTowardTheLockout) {
    realm_fixture f;
    const auto bob = f.create("bob");
    std::string error;
    const auto [secret, enrolment] = f.setup(bob, error);
    run(f.realm->verify_mfa(enrolment, code(secret, current_step())));
    const std::string wrong = code(secret, current_step() + 5);

    auto pending = run(f.manager->authenticate("bob", "Passw0rd!", "", false));
    EXPECT_EQ(refusal(f.realm->verify_mfa(pending.mfa_token, wrong)), "invalid credentials");
    EXPECT_EQ(refusal(f.realm->verify_mfa(pending.mfa_token, wrong)), "invalid credentials");
    // The right password does not wipe the count while the code is still owed.
    pending = run(f.manager->authenticate("bob", "Passw0rd!", "", false));
    EXPECT_EQ(refusal(f.realm->verify_mfa(pending.mfa_token, wrong)), "invalid credentials");
    EXPECT_EQ(refusal(f.realm->verify_mfa(pending.mfa_token, code(secret, current_step() + 1))),
              "too many login attempts");
    EXPECT_EQ(refusal(f.manager->authenticate("bob", "Passw0rd!", "", false)), "too many login attempts");
}

TEST(UserDbRealmMfa, RecordsAsReported) {
    realm_fixture f;
    // Forced expiry reads as a password never changed; lifting it starts the validity now.
    const auto carol = f.create("carol", {{"passwordForceExpired", "true"}, {"autoLogoutDuration", "-5"}});
    auto record = run(f.realm->get_user(carol, false));
    EXPECT_EQ(record.last_password_change.ticks(), 0);
    EXPECT_TRUE(record.password_is_expired());
    EXPECT_EQ(record.auto_logout_duration, 0) << "a negative duration is stored as none";
    EXPECT_FALSE(run(f.realm->get_user_data(carol)).attributes().has("autoLogoutDuration"));
    user_property_changes lift;
    lift.attributes =
        std::map<std::string, std::string>{{"passwordForceExpired", "false"}, {"autoLogoutDuration", "600"}};
    run(f.realm->modify_user(carol, lift));
    record = run(f.realm->get_user(carol, false));
    EXPECT_GT(record.last_password_change.ticks(), 0);
    EXPECT_FALSE(record.password_is_expired());
    EXPECT_EQ(record.auto_logout_duration, 600);
    user_property_changes force;
    force.attributes =
        std::map<std::string, std::string>{{"passwordForceExpired", "true"}, {"autoLogoutDuration", "-1"}};
    run(f.realm->modify_user(carol, force));
    record = run(f.realm->get_user(carol, false));
    EXPECT_EQ(record.last_password_change.ticks(), 0);
    EXPECT_EQ(record.auto_logout_duration, 0);

    // A group's members are its member groups; its users are not listed.
    run(f.realm->create_group("staff", {}));
    run(f.realm->create_group("operators", {}));
    const auto staff = run(f.realm->get_group_data_by_name("staff")).guid();
    const auto operators = run(f.realm->get_group_data_by_name("operators")).guid();
    run(f.realm->assign_user_to_group(staff, {carol}));
    run(f.realm->assign_group_to_group(staff, {operators}));
    const auto group = run(f.realm->get_group_data(staff));
    ASSERT_EQ(group.members().size(), 1u);
    EXPECT_EQ(*group.members().begin(), operators);
}
