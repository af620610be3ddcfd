#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;

TEST(io_server_errc_test, messages_and_category) {
    struct row {
        int value;
        const char* text;
    };
    for (const row& r : {row{0, "no error"}, row{6, "I/O source not found"}, row{13, "invalid subscription interval"},
                         row{19, "property path not traversable"}, row{21, "invalid configuration"},
                         row{22, "(unknown error)"}, row{-1, "(unknown error)"}, row{0x7FFFFFFF, "(unknown error)"}}) {
        const std::error_code ec(r.value, io_server_error_category());
        EXPECT_EQ(ec.message(), r.text) << r.value;
        EXPECT_STREQ(ec.category().name(), "lumo:kivo:io_server");
    }
    const std::error_code ec = io_server_errc::item_not_found;
    EXPECT_EQ(ec.value(), 4);
    const auto plugin_side = make_io_server_io_error(io_server_errc::invalid_subscription_interval);
    EXPECT_STREQ(plugin_side.category().name(), "lumo:kivo:io_server");
    EXPECT_EQ(plugin_side.message().view(), "invalid subscription interval");
}

TEST(io_server_errc_test, host_category_for_plugins) {
    EXPECT_STREQ(io_sdk_error().name(), "lumo:iosdk:kivo");
    EXPECT_EQ(make_io_error(3).message().view(), "invalid value type");
    EXPECT_EQ(make_io_error(5).message().view(), "subscription gone");
    EXPECT_EQ(make_io_error(6).message().view(), "unsupported identifier");
    for (int v : {1, 2, 4, 7}) EXPECT_TRUE(make_io_error(v).message().empty()) << v;
}

TEST(error_code_test, failure_states_and_library_lifetime) {
    EXPECT_FALSE(error_code{}.failed());
    EXPECT_TRUE(error_code{std::error_code(0, io_server_error_category())}.failed());
    auto library = std::make_shared<int>(1);
    std::weak_ptr<int> watch = library;
    {
        error_code ok(sdk::io_error(), library);
        EXPECT_FALSE(ok.failed());
        error_code bad(sdk::make_io_error(sdk::io_errc::not_supported), std::move(library));
        EXPECT_TRUE(bad.failed());
        EXPECT_EQ(bad.value(), 6);
        EXPECT_EQ(bad.category_name(), "generic");
        error_code copy = bad;
        bad.clear();
        EXPECT_FALSE(watch.expired());
        ok.clear();
        EXPECT_FALSE(watch.expired());  // the copy still holds the library
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
