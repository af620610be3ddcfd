// Callers of plain HTTP requests, checked by a real authentication manager with the test realm plug-in.

#include <lumo/kivo/http_auth/http_auth.hpp>
#include <lumo/utils/encoding/base64.hpp>

#include "../../authentication/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;

constexpr v2::guid alice_id{1, 1};

std::string basic(std::string_view user_colon_password) {
    return "Basic " + lumo::utils::base64_encode(user_colon_password);
}

TEST(http_auth, the_authorization_field_decides_the_caller) {
    auth_test::manager_fixture f;
    auto manager = f.make();
    std::error_code ec;
    manager->load_realm("r", "auth_test_realm", std::nullopt, std::nullopt, auth_test::realm_config(1), 0, false, ec);
    ASSERT_FALSE(ec);
    const std::string token = manager->create_token("r", alice_id, "alice-token", 60);
    const auto scope = http_auth_scope::for_manager(*manager);

    struct row {
        std::optional<std::string> authorization;
        std::vector<std::string> groups;
        std::string expected_user;  // empty: no user
    };
    const std::vector<row> rows{
        {std::nullopt, {}, ""},
        {"Bearer " + token, {}, "alice"},
        {"Bearer  " + token, {}, "alice"},  // a run of blanks is one separator
        {"bearer " + token, {}, ""},        // the scheme is case-sensitive
        {"Bearer\t" + token, {}, ""},       // only blanks separate
        {"Bearer " + token + " extra", {}, ""},
        {"Bearer not.a.token", {}, ""},
        {"Bearer " + token, {"staff"}, "alice"},
        {"Bearer " + token, {"Staff"}, ""},
        {basic("alice:secret"), {}, "alice"},
        {basic("alice:secret"), {"nobody", "operators"}, "alice"},
        {basic("bob:hunter22"), {"operators"}, ""},  // a user without groups fails a group list
        {basic("bob:hunter22"), {}, "bob"},
        {basic("alice:wrong"), {}, ""},
        {basic("alicesecret"), {}, ""},  // no colon
        {basic(":secret"), {}, ""},      // an empty user name is tried and refused
        {basic("alice:sec:ret"), {}, ""},
        {"Basic !!!", {}, ""},  // not Base64
        {"Basic", {}, ""},
        {"Digest abc", {}, ""},
        {"", {}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.authorization.value_or("<none>") + " groups " + std::to_string(r.groups.size()));
        boost::beast::http::request_header<> header;
        if (r.authorization) header.set(boost::beast::http::field::authorization, *r.authorization);
        const auto user = auth_test::run(authenticate_http_request(scope, header, r.groups));
        if (r.expected_user.empty()) {
            EXPECT_FALSE(user.has_value()) << user->username;
        } else {
            ASSERT_TRUE(user.has_value()) << "expected " << r.expected_user;
            EXPECT_EQ(user->username, r.expected_user);
        }
    }
}

TEST(http_auth, a_password_that_still_needs_a_second_factor_is_no_caller) {
    auth_test::manager_fixture f;
    auto manager = f.make();
    std::error_code ec;
    // mfa_state 1: the realm reports a pending second factor.
    manager->load_realm("r", "auth_test_realm", std::nullopt, std::nullopt, auth_test::realm_config(0, 1), 0, false,
                        ec);
    ASSERT_FALSE(ec);
    const auto scope = http_auth_scope::for_manager(*manager);
    boost::beast::http::request_header<> header;
    header.set(boost::beast::http::field::authorization, basic("alice:secret"));
    EXPECT_FALSE(auth_test::run(authenticate_http_request(scope, header, {})).has_value());
    // No manager at all: no caller.
    const auto empty = http_auth_scope::for_manager([]() -> authentication_manager* { return nullptr; });
    EXPECT_FALSE(auth_test::run(authenticate_http_request(empty, header, {})).has_value());
}

}  // namespace
