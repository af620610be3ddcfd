// The login road of the server tree in process: a real API manager with the server's command tree and access
// values, the user commands, an authentication manager with the scripted test realm, and sessions whose frames a
// fake session captures.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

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

// What the scripted realm does: its logins' second-factor state, its users' trust value, its answer delay.
struct realm_script {
    long long mfa_state = 0;
    long long trust = 0;
    long long delay_ms = 0;
};

using session = fixtures::api_client;
using fixtures::error_of;

const json denied = json::array({"lumo:kivo:api:generic", 4});
const json invalid_parameter_type = json::array({"lumo:kivo:api:generic", 14});
const json canceled = json::array({"lumo:kivo:api:generic", 9});
json user_error(int code) { return json::array({"lumo:kivo:api:user", code}); }

class server_tree {
public:
    explicit server_tree(realm_script script = {}) {
        log_ = std::make_shared<std::ostringstream>();
        logger_ = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_));
        logger_->set_level(spdlog::level::trace);
        manager_ = fixtures::make_authentication_manager(logger_, audit_, dir_.path(), KIVO_AUTH_TEST_PLUGIN_DIR);
        v2::config::store config;
        config.set("mfa_state", v2::io_value(script.mfa_state));
        config.set("trust", v2::io_value(script.trust));
        config.set("delay_ms", v2::io_value(script.delay_ms));
        config.set("complete", v2::io_value(1LL));
        std::error_code ec;
        manager_->load_realm("plant", "auth_test_realm", std::nullopt, std::nullopt, std::move(config), 10, true, ec);
        EXPECT_FALSE(ec) << ec.message();

        kivoshell3::user::register_user_commands(registry_,
                                                 {[this] { return manager_.get(); }, audit_, nullptr, {}, {}, {}});
        api_ =
            std::make_shared<api::api_manager>(logger_, pool_.get_executor(), [](std::string_view) { return nullptr; });
        build_server_command_tree(registry_, *api_);
        apply_server_tree_access(*api_);
    }
    ~server_tree() {
        sessions_.clear();
        api_->shutdown();
        pool_.join();
    }

    session& connect() {
        sessions_.push_back(fixtures::attach_client(std::make_shared<client_context>(api_)));
        return *sessions_.back();
    }

    std::vector<records::log_record> records() const { return audit_->records(); }
    std::vector<records::log_record> records_of(std::string_view sub_type) const {
        std::vector<records::log_record> out;
        for (auto& r : audit_->records())
            if (r.sub_type == sub_type) out.push_back(r);
        return out;
    }
    std::vector<records::log_record> records_of_type(std::string_view type) const {
        std::vector<records::log_record> out;
        for (auto& r : audit_->records())
            if (r.type == type) out.push_back(r);
        return out;
    }
    std::string log() const { return log_->str(); }

private:
    lumo::test::temp_dir dir_{"kivo_user_commands_"};
    boost::asio::thread_pool pool_{4};
    std::shared_ptr<std::ostringstream> log_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<records::memory_record_sink> audit_ = std::make_shared<records::memory_record_sink>();
    std::unique_ptr<authentication_manager> manager_;
    command_registry registry_;
    std::shared_ptr<api::api_manager> api_;
    std::vector<std::unique_ptr<session>> sessions_;
};

TEST(UserRecordJson, QualifiedNamesAndTheUserInfoForm) {
    struct name_row {
        const char* text;
        const char* realm;
        const char* name;
    };
    for (const auto& r :
         {name_row{"$<plant>:alice", "plant", "alice"}, name_row{"$<>:alice", "", "alice"},
          name_row{"$<plant>:", "plant", ""}, name_row{"$<a>:b>:c", "a", "b>:c"}, name_row{"alice", "", "alice"},
          name_row{"$<plant:alice", "", "$<plant:alice"}, name_row{"$<", "", "$<"}}) {
        SCOPED_TRACE(r.text);
        const auth_id id = parse_qualified_name(r.text);
        EXPECT_EQ(id.realm, r.realm);
        EXPECT_EQ(id.name, r.name);
        EXPECT_EQ(id.guid, v2::guid{});
        if (std::string_view(r.text).starts_with("$<") && std::string_view(r.text).find(">:") != std::string::npos) {
            EXPECT_EQ(qualified_name(id), r.text);
        }
    }

    user_info user;
    user.guid = v2::guid::from_string("6f1c2a4e-0000-4000-8000-000000000001");
    user.realm = "plant";
    user.username = "alice";
    user.first_name = "Alice";
    user.locale_id = "en-GB";
    user.disabled = false;
    user.groups.push_back({{}, "operators", "plant"});
    user.last_password_change = v2::io_timestamp(1);                       // long ago
    user.password_expiry_days = std::numeric_limits<std::int64_t>::max();  // saturates: never expires
    user.auto_logout_duration = -5;                                        // none
    user.network_trust_requirement = v2::auth_network_trust_requirement::trusted_skip_mfa;
    user.user_data["color"] = v2::io_value(std::string("blue"));
    json j;
    write_user_info(j, user);
    const json expected = json::parse(R"({
        "id": "$<plant>:alice", "guid": "6f1c2a4e-0000-4000-8000-000000000001", "realm": "plant",
        "username": "alice", "first_name": "Alice", "middle_name": "", "last_name": "", "locale_id": "en-GB",
        "groups": ["operators"], "password_timestamp": 1, "password_expiry_duration": 9223372036854775807,
        "password_is_expired": false, "auto_logout_duration": null, "deactivated": false, "disabled": false,
        "mfa_enabled": false, "network_trust_requirement": "trusted_skip_mfa", "data": {"color": "blue"},
        "group_data": {}, "description": "", "comment": "", "missing_recovery_keys": false})");
    EXPECT_EQ(j, expected) << j.dump();

    // A password never changed (or forced to expire, which the realm reports as time 0) counts as expired.
    user.last_password_change = v2::io_timestamp(0);
    write_user_info(j, user);
    EXPECT_EQ(j["password_is_expired"], true);
    write_basic_user_info(j, user);
    EXPECT_EQ(j.size(), 11u);
    EXPECT_FALSE(j.contains("password_timestamp"));
}

TEST(UserLogin, OutcomesAnswersAndRecords) {
    struct row {
        const char* name;
        realm_script script;
        json request;
        json error;          // null: success
        const char* record;  // the record the attempt leaves
        bool logged_in;
        bool trusted = false;  // the client's network
    };
    const json alice = {{"username", "alice"}, {"password", "secret"}};
    const json alice_with_code = {
        {"username", "alice"}, {"password", "secret"}, {"options", {{"mfa_supported", true}}}};
    const row rows[] = {
        {"right password", {}, alice, nullptr, "authLogin", true},
        {"wrong password", {}, {{"username", "alice"}, {"password", "guess"}}, user_error(3), "authLoginFailed", false},
        {"unknown user", {}, {{"username", "zoe"}, {"password", "secret"}}, user_error(3), "authLoginFailed", false},
        {"unknown realm",
         {},
         {{"username", "alice"}, {"password", "secret"}, {"realm", "nope"}},
         json::array({"lumo:kivo:authentication_manager", 1}),
         "authLoginFailed",
         false},
        {"code needed, client cannot give one", {1}, alice, user_error(9), "authLoginFailed", false},
        {"code needed", {1}, alice_with_code, nullptr, "authLoginPreMfa", false},
        // A trust value the realm should not report: the login decision takes the strictest, the user record shows
        // it as untrusted.
        {"unknown trust value, untrusted network", {0, 7}, alice, user_error(11), "authLoginFailed", false},
        {"unknown trust value, trusted network", {0, 7}, alice, nullptr, "authLogin", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server_tree server(r.script);
        auto& s = server.connect();
        s.client->set_trusted(r.trusted);
        const json answer = s.call("user.login", r.request);
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(error_of(answer), r.error) << answer.dump();
        EXPECT_EQ(s.client->is_logged_in(), r.logged_in);
        const auto recorded = server.records_of(r.record);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(server.records_of_type("user").size(), 1u);
        if (r.error.is_null() && r.request.contains("options")) {
            EXPECT_EQ(answer["data"]["userinfo"], nullptr);
            EXPECT_EQ(answer["data"]["mfa_required"], true);
            EXPECT_EQ(answer["data"]["mfa_id"].get<std::string>().size(), 36u);
            EXPECT_EQ(s.client->get_login_state(), client_context::login_state::mfa_pending);
        } else if (r.error.is_null()) {
            const json& user = answer["data"];
            EXPECT_EQ(user.size(), 22u);
            EXPECT_EQ(user["id"], "$<plant>:alice");
            const json groups = json::array({"operators", "staff", "@user", "@system"});
            EXPECT_EQ(user["groups"], groups);
            EXPECT_EQ(user["network_trust_requirement"], "untrusted");
            EXPECT_EQ(recorded[0].user, "$<plant>:alice");
            EXPECT_EQ(recorded[0].data, nullptr);
        } else {
            // The failure names the realm asked (the default one when none was given) and the user name only.
            const json expected = {{"version", 0},
                                   {"authRealm", r.request.value("realm", std::string("plant"))},
                                   {"username", r.request["username"]}};
            EXPECT_EQ(recorded[0].data, expected);
            EXPECT_EQ(recorded[0].level, records::severity::warning);
            EXPECT_EQ(error_of(s.call("user.realms")), denied);
        }
    }
}

TEST(UserLogin, SecondStepCodesAndTheirRecords) {
    server_tree server({1});
    auto& s = server.connect();
    const json login = {{"username", "alice"}, {"password", "secret"}, {"options", {{"mfa_supported", true}}}};
    struct step {
        const char* otp;
        json error;
    };
    // The test realm takes "123456", reports too many attempts for "654321" and refuses anything else.
    for (const auto& [otp, error] : {step{"111111", user_error(3)}, step{"654321", user_error(8)}}) {
        SCOPED_TRACE(otp);
        const json first = s.call("user.login", login);
        const json second = s.call("user.mfa_verify", {{"mfa_id", first["data"]["mfa_id"]}, {"otp", otp}});
        EXPECT_EQ(error_of(second), error) << second.dump();
        EXPECT_EQ(second["data"], nullptr);
        // The waiting login was used up by the wrong code.
        const json again = s.call("user.mfa_verify", {{"mfa_id", first["data"]["mfa_id"]}, {"otp", "123456"}});
        EXPECT_EQ(error_of(again), user_error(10));
        EXPECT_FALSE(s.client->is_logged_in());
    }
    EXPECT_EQ(server.records_of("mfaVerifyFailed").size(), 4u);
    EXPECT_EQ(server.records_of("mfaVerifyFailed")[0].user, "$<plant>:alice");

    const json first = s.call("user.login", login);
    const json second = s.call("user.mfa_verify", {{"mfa_id", first["data"]["mfa_id"]}, {"otp", "123456"}});
    ASSERT_EQ(error_of(second), nullptr) << second.dump();
    EXPECT_EQ(second["data"]["additional_factor_required"], false);
    EXPECT_EQ(second["data"]["userinfo"]["username"], "alice");
    EXPECT_TRUE(s.client->is_logged_in());
    EXPECT_EQ(error_of(s.call("user.realms")), nullptr);
    EXPECT_EQ(server.records_of("mfaVerify").size(), 1u);
}

TEST(UserLogin, OverlappingLoginsLeaveOneOutcome) {
    server_tree server({0, 0, 150});
    auto& s = server.connect();
    const json alice = {{"username", "alice"}, {"password", "secret"}};
    const json bob = {{"username", "bob"}, {"password", "hunter22"}};

    // Two logins on one session while the realm is slow: the one whose reset came last wins, the other answers
    // "canceled" and leaves no record; a logout afterwards ends the session.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto logins_before = server.records_of("authLogin").size();
        const auto first = s.send("user.login", alice);
        const auto second = s.send("user.login", bob);
        const json answers[] = {s.answer(first), s.answer(second)};
        const bool first_won = error_of(answers[0]).is_null();
        EXPECT_EQ(error_of(answers[first_won ? 1 : 0]), canceled);
        EXPECT_EQ(error_of(answers[first_won ? 0 : 1]), nullptr);
        const std::string winner = first_won ? "alice" : "bob";
        EXPECT_EQ(s.client->get_user().username, winner);
        EXPECT_TRUE(s.client->is_logged_in());
        ASSERT_EQ(server.records_of("authLogin").size(), logins_before + 1);
        EXPECT_EQ(server.records_of("authLogin").back().user, "$<plant>:" + winner);

        EXPECT_EQ(s.call("user.logout")["data"], json::object());
        EXPECT_FALSE(s.client->is_logged_in());
        EXPECT_EQ(s.client->get_user().username, "");
    }
    EXPECT_EQ(server.records_of("authLoginFailed").size(), 0u);
    EXPECT_EQ(server.records_of("authLogout").size(), 3u);
}

TEST(UserAdd, MalformedRequestsAreRefusedBeforeTheRealmIsAsked) {
    server_tree server;
    auto& s = server.connect();
    ASSERT_EQ(error_of(s.call("user.login", {{"username", "alice"}, {"password", "secret"}})), nullptr);
    const json base = {{"username", "dave"}, {"password", "Dave-pass-1"}};
    struct row {
        const char* name;
        json change;
        json error;
    };
    const row rows[] = {
        {"auto logout above the signed range",
         {{"auto_logout_duration", 9223372036854775808ULL}},
         invalid_parameter_type},
        {"auto logout not a number", {{"auto_logout_duration", "60"}}, invalid_parameter_type},
        {"unknown trust value", {{"network_trust_requirement", "sometimes"}}, invalid_parameter_type},
        {"trust value out of range", {{"network_trust_requirement", 4}}, invalid_parameter_type},
        {"groups not a list", {{"groups", "admin"}}, invalid_parameter_type},
        {"data not an object", {{"data", 3}}, invalid_parameter_type},
        {"expiry above ten years", {{"password_expiry_duration", 3651}}, user_error(4)},
        {"name with a colon", {{"username", "$<plant>:dave"}}, user_error(5)},
        {"no password", {{"password", nullptr}}, json::array({"lumo:kivo:api:generic", 13})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json request = base;
        request.update(r.change);
        EXPECT_EQ(error_of(s.call("user.add", request)), r.error);
    }
    // None of them reached the realm, which would have refused with its own "not supported".
    EXPECT_TRUE(server.records_of("create").empty());
    EXPECT_EQ(server.log().find("not supported"), std::string::npos);
}

// The claims of a token, read without checking its signature.
json token_claims(const std::string& token) {
    const auto a = token.find('.'), b = token.find('.', a + 1);
    std::string part = token.substr(a + 1, b - a - 1);
    std::string decoded;
    int bits = 0;
    std::uint32_t acc = 0;
    for (char c : part) {
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return json::parse(decoded);
}

TEST(UserToken, LifetimesAndTokenLogins) {
    server_tree server;
    auto& s = server.connect();
    ASSERT_EQ(error_of(s.call("user.login", {{"username", "alice"}, {"password", "secret"}})), nullptr);

    struct row {
        json data;
        json error;
        json lifetime;  // exp - iat; null: no expiry
    };
    const row rows[] = {
        {nullptr, nullptr, 300},
        {json::object(), nullptr, 300},
        {{{"lifetime", nullptr}}, nullptr, nullptr},
        {{{"lifetime", 0}}, nullptr, 0},
        {{{"lifetime", 10'000'000'000LL}}, nullptr, 10'000'000'000LL},
        {{{"lifetime", 10'000'000'001LL}}, invalid_parameter_type, nullptr},
        {{{"lifetime", -1}}, invalid_parameter_type, nullptr},
        {{{"lifetime", 1.5}}, invalid_parameter_type, nullptr},
        {{{"lifetime", "300"}}, invalid_parameter_type, nullptr},
    };
    std::string token;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data.dump());
        const json answer = s.call("user.token", r.data);
        EXPECT_EQ(error_of(answer), r.error);
        if (!r.error.is_null()) continue;
        const json claims = token_claims(answer["data"].get<std::string>());
        if (r.lifetime.is_null())
            EXPECT_FALSE(claims.contains("exp"));
        else
            EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), r.lifetime);
        if (r.data.is_null()) token = answer["data"];
    }

    auto& other = server.connect();
    const json by_token = other.call("user.auth", {{"token", token}});
    ASSERT_EQ(error_of(by_token), nullptr) << by_token.dump();
    EXPECT_EQ(by_token["data"]["id"], "$<plant>:alice");
    EXPECT_EQ(by_token["data"]["groups"].back(), "@system");
    EXPECT_EQ(server.records_of("authToken").size(), 1u);

    // A forged token logs the session out and is recorded without the token.
    std::string forged = token;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(error_of(other.call("user.auth", {{"token", forged}})), user_error(3));
    EXPECT_FALSE(other.client->is_logged_in());
    ASSERT_EQ(server.records_of("authTokenFailed").size(), 1u);
    EXPECT_EQ(server.records_of("authTokenFailed")[0].data.dump().find(forged.substr(0, 20)), std::string::npos);
}

TEST(UserLogin, SecondFactorChangesWaitForAFreshLogin) {
    server_tree server;
    auto& first = server.connect();
    ASSERT_EQ(error_of(first.call("user.login", {{"username", "alice"}, {"password", "secret"}})), nullptr);
    const std::string token = first.call("user.token")["data"];
    // Right after a password login the enrolment goes ahead.
    const json setup = first.call("user.mfa_setup");
    EXPECT_EQ(setup["data"]["type"], "totp") << setup.dump();
    EXPECT_EQ(setup["data"]["secret"], "JBSWY3DPEHPK3PXP");

    // A token login is not fresh: the session asks for the password once, and the commands wait for the answer.
    auto& s = server.connect();
    ASSERT_EQ(error_of(s.call("user.auth", {{"token", token}})), nullptr);
    const auto declined = s.send("user.mfa_setup", nullptr);
    ASSERT_TRUE(s.fake->wait_for_frames(2));
    const json request = json::parse(s.fake->frames()[1]);
    EXPECT_EQ(request["cmd"], "kivo.event");
    EXPECT_EQ(request["data"],
              (json{{"detail", {{"timeout", 180000}}}, {"source", "user"}, {"type", "session_refresh_request"}}));
    EXPECT_EQ(error_of(s.call("user.relogin_cancel")), nullptr);
    EXPECT_EQ(error_of(s.answer(declined)), json::array({"lumo:kivo:api:generic", 21}));
    EXPECT_EQ(server.records_of("authReLoginFailed").size(), 1u);

    // A relogin lets the waiting command continue.
    const auto waiting = s.send("user.mfa_setup", nullptr);
    const json relogin = s.call("user.relogin", {{"password", "secret"}, {"options", {{"mfa_supported", true}}}});
    EXPECT_EQ(relogin["data"]["mfa_required"], false) << relogin.dump();
    EXPECT_EQ(s.answer(waiting)["data"]["type"], "totp");
}

TEST(UserLogin, SecretsReachNoLogAndNoRecord) {
    server_tree server({1});
    const std::string marker = "Zq8-marker-secret-77";
    auto& s = server.connect();
    const json attempts[] = {
        {{"username", "alice"}, {"password", marker}},
        {{"username", "alice"}, {"password", marker}, {"options", {{"mfa_supported", true}}}},
        {{"username", 5}, {"password", marker}},
        {{"username", "alice"}, {"password", marker}, {"realm", 3}},
    };
    for (const auto& a : attempts) EXPECT_FALSE(s.call("user.login", a).is_null());
    // Frames that cannot be read at all, and a code for a login.
    s.fake->receive(R"({"id": 50, "cmd": "user.login", "data": {"password": ")" + marker);
    s.fake->receive(R"({"id": 51, "cmd": "user.login", "data": [")" + marker + R"("]})");
    const json first =
        s.call("user.login", {{"username", "alice"}, {"password", "secret"}, {"options", {{"mfa_supported", true}}}});
    s.call("user.mfa_verify", {{"mfa_id", first["data"]["mfa_id"]}, {"otp", marker}});
    EXPECT_FALSE(s.call("user.relogin", {{"password", marker}, {"options", json::object()}}).is_null());

    for (const auto& r : server.records())
        EXPECT_EQ(r.data.dump().find("marker-secret"), std::string::npos) << r.sub_type << ": " << r.data.dump();
    EXPECT_EQ(server.log().find("marker-secret"), std::string::npos) << server.log();
}

}  // namespace
