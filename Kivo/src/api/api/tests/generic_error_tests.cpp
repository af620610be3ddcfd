#include <lumo/kivo/api/generic_error.hpp>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace api = lumo::kivo::api;

TEST(GenericErrors, MessagesAndUnknownValues) {
    const auto& category = api::generic_error_category();
    EXPECT_STREQ(category.name(), "lumo:kivo:api:generic");
    const struct {
        int value;
        const char* message;
    } rows[] = {
        {0, "no error"},
        {1, "exception"},
        {13, "missing parameter"},
        {14, "invalid parameter type"},
        {19, "internal serialization error"},
        {20, "command unavailable"},
        {21, "session refresh required"},
        {22, "(unknown error)"},
        {-1, "(unknown error)"},
        {INT_MAX, "(unknown error)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(category.message(row.value), row.message) << row.value;
        EXPECT_EQ(std::string(api::generic_io_error_category().message(row.value).view()), row.message) << row.value;
    }
}

TEST(GenericErrors, CodesCompareByCategoryObject) {
    const std::error_code code = api::generic_errc::missing_parameter;
    EXPECT_EQ(code.value(), 13);
    EXPECT_EQ(&code.category(), &api::generic_error_category());
    EXPECT_NE(code, std::error_code(13, std::generic_category()));
    EXPECT_STREQ(api::generic_io_error_category().name(), "lumo:kivo:api:generic");
}
