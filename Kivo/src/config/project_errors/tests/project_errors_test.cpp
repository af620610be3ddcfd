#include <lumo/kivo/project_errors/project_command_errors.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>

#include <gtest/gtest.h>

#include <climits>

namespace {

using lumo::kivo::make_project_error_code;
using lumo::kivo::project_errc;

TEST(ProjectErrors, MessagesAndCategory) {
    const struct {
        int value;
        const char* message;
    } cases[] = {
        {0, "no error"},
        {5, "user datbase configuration failed"},
        {7, "integrity check for project database failed"},
        {11, "unable to prepare database statements"},
        {17, "integrity checks"},
        {INT_MAX, "exception"},
        {18, "(unknown error)"},
        {-1, "(unknown error)"},
    };
    for (const auto& c : cases) {
        const std::error_code ec = make_project_error_code(c.value);
        EXPECT_EQ(ec.message(), c.message) << c.value;
        EXPECT_EQ(ec.value(), c.value);
    }
    const std::error_code ec = project_errc::invalid_name;
    EXPECT_STREQ(ec.category().name(), "lumo:kivo:project");
    EXPECT_EQ(ec, make_project_error_code(12));
    EXPECT_EQ(ec.message(), "invalid name");
    EXPECT_NE(ec, std::error_code(12, std::generic_category()));
}

TEST(project_command_errors, messages) {
    const auto& category = lumo::kivo::kivoshell3::project_error_category();
    EXPECT_EQ(category.message(0), "no error");
    EXPECT_EQ(category.message(7), "outdated");
    EXPECT_EQ(category.message(8), "(unknown error)");
    EXPECT_EQ(category.message(-1), "(unknown error)");
}

}  // namespace
