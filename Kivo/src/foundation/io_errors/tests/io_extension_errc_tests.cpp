#include <gtest/gtest.h>

#include <lumo/kivo/io_errors/io_extension_errc.hpp>

namespace io_errors_test {

using lumo::kivo::io_extension_errc;

TEST(IoExtensionErrors, MessagesAndTheSdkAdapter) {
    EXPECT_STREQ(lumo::kivo::io_extension_error_category().name(), "lumo:kivo:io_extension");
    EXPECT_EQ(make_error_code(io_extension_errc::already_exists).message(), "already exists");
    EXPECT_EQ(make_error_code(io_extension_errc::incomplete_subscription).message(),
              "incomplete subscription implementation");
    EXPECT_EQ(lumo::kivo::io_extension_error_category().message(15), "(unknown error)");
    EXPECT_EQ(lumo::kivo::io_extension_error_category().message(-1), "(unknown error)");

    const auto error = lumo::kivo::make_io_error(io_extension_errc::operation_not_supported);
    EXPECT_EQ(error.code(), 2);
    EXPECT_STREQ(error.category().name(), "lumo:kivo:io_extension");
    EXPECT_EQ(error.message().view(), "operation not supported");
    EXPECT_TRUE(error.diagnostics().empty());
    EXPECT_EQ(&error.category(), &lumo::kivo::io_extension_io_error_category());

    // Any category can be carried: the adapter answers with the wrapped category's name and texts.
    const lumo::iosdk::v2::detail::io_error_std_category generic(std::generic_category());
    EXPECT_STREQ(generic.name(), "generic");
    EXPECT_EQ(generic.message(ENOENT).view(), std::generic_category().message(ENOENT));
}

}  // namespace io_errors_test
