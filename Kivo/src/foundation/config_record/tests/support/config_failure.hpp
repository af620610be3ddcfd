#pragma once

// Checks of a failed configuration read, shared by the tests of every configuration document: the type of
// the root frame, what the innermost frame says and the path to it.

#include <functional>
#include <string_view>
#include <typeinfo>
#include <variant>

#include <gtest/gtest.h>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo::testing {

// What the innermost frame of a failed read must report, and where the failing value is.
struct expected_failure {
    lumo::serialization::error_reason reason;
    std::string_view expected, given, path;
};

// The context of the exception_with_context that `read` throws; empty, with a test failure, when it
// throws none.
inline lumo::serialization::deserialization_context failure_context(const std::function<void()>& read) {
    try {
        read();
    } catch (const lumo::serialization::exception_with_context& e) {
        return e.context();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// Checks that the report starts at a frame of type `root` and that its innermost frame and path are `want`.
inline void expect_failure(const lumo::serialization::deserialization_context& ctx, const std::type_info& root,
                           const expected_failure& want) {
    ASSERT_FALSE(ctx.empty());
    EXPECT_EQ(*std::get<lumo::serialization::error_frame>(ctx[0]).type, root);
    const auto* inner = lumo::kivo::innermost_frame(ctx);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->reason, want.reason);
    EXPECT_EQ(inner->expected, want.expected);
    EXPECT_EQ(inner->given, want.given);
    EXPECT_EQ(lumo::kivo::error_path(ctx), want.path);
}

}  // namespace lumo::kivo::testing
