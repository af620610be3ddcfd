#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;

TEST(IosdkFormat, ValuesByAlternative) {
    EXPECT_EQ(fmt::format("{}", v2::io_value()), "null");
    EXPECT_EQ(fmt::format("{}", v2::io_value(true)), "true");
    EXPECT_EQ(fmt::format("{}", v2::io_value('A')), "A");
    EXPECT_EQ(fmt::format("{}", v2::io_value(static_cast<signed char>(65))), "65");
    EXPECT_EQ(fmt::format("{}", v2::io_value(static_cast<signed char>(-1))), "-1");
    EXPECT_EQ(fmt::format("{}", v2::io_value(static_cast<unsigned char>(255))), "255");
    EXPECT_EQ(fmt::format("{}", v2::io_value(v2::io_long(-7))), "-7");
    EXPECT_EQ(fmt::format("{}", v2::io_value(v2::io_ulong(4000000000u))), "4000000000");
    EXPECT_EQ(fmt::format("{}", v2::io_value(-9223372036854775807LL - 1)), "-9223372036854775808");
    EXPECT_EQ(fmt::format("{}", v2::io_value(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(fmt::format("{}", v2::io_value(0.1f)), "0.1");
    EXPECT_EQ(fmt::format("{}", v2::io_value(2.5)), "2.5");
    EXPECT_EQ(fmt::format("{}", v2::io_value(std::string_view("a \"text\""))), "a \"text\"");
    EXPECT_EQ(fmt::format("[{}]", v2::io_value(v2::io_object())), "[]");
    EXPECT_EQ(fmt::format("[{}]", v2::io_value(v2::utility::array<double>(10))), "[]");
    EXPECT_EQ(fmt::format("[{}]", v2::io_value(v2::utility::array<v2::io_value>(2))), "[]");
    // Placeholder options are checked but have no effect.
    EXPECT_EQ(fmt::format("[{:>10}]", v2::io_value(5)), "[5]");
    EXPECT_EQ(fmt::format("[{:*^12}]", v2::guid(0, 1)), "[00000000-0000-0000-0000-000000000001]");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:%}"), v2::io_value(5)), fmt::format_error);
}

TEST(IosdkFormat, IdentifiersAndGuids) {
    EXPECT_EQ(fmt::format("{}", v2::plc_identifier(v2::plc_identifier::part(1001), v2::plc_identifier::part(2))),
              "ns=2;i=1001");
    EXPECT_EQ(fmt::format("{}", v2::plc_identifier(v2::plc_identifier::part("Motor.Speed"))), "ns=;s=Motor.Speed");
    EXPECT_EQ(fmt::format("{}", v2::plc_identifier(v2::plc_identifier::part("x"), v2::plc_identifier::part("urn:a"))),
              "ns=urn:a;s=x");
    EXPECT_EQ(fmt::format("{}", v2::plc_identifier(v2::plc_identifier::part(), v2::plc_identifier::part(3))), "empty");
    const auto g = v2::guid::from_string(v2::utility::string_view("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(fmt::format("{}", g), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
