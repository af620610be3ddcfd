// Text forms: property paths, identifier hashing and order, property names, failure reports.

#include <gtest/gtest.h>

#include <variant>

#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/kivo/io_server/io_item.hpp>
#include <lumo/kivo/io_server/property_path.hpp>
#include <lumo/utils/serialization/context.hpp>

#include "io_fixture.hpp"

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;
using seg = property_path::segment;

TEST(property_path_test, parses_the_text_form) {
    struct row {
        std::string text;
        std::vector<seg> segments;
    };
    const std::vector<row> rows{
        {"", {}},
        {"a", {seg{"a"}}},
        {"a.b", {seg{"a"}, seg{"b"}}},
        {"a[0]", {seg{"a"}, seg{std::uint64_t{0}}}},
        {"[3]", {seg{std::uint64_t{3}}}},
        {"[1][2].x", {seg{std::uint64_t{1}}, seg{std::uint64_t{2}}, seg{"x"}}},
        {"a.b[10][0].c", {seg{"a"}, seg{"b"}, seg{std::uint64_t{10}}, seg{std::uint64_t{0}}, seg{"c"}}},
        {"a b", {seg{"a b"}}},
        {"a]b", {seg{"a]b"}}},
        {"[007]", {seg{std::uint64_t{7}}}},
        {"[18446744073709551615]", {seg{std::uint64_t{18446744073709551615ull}}}},
        {"a.", {seg{"a"}}},
        {"a[", {seg{"a"}}},
        {"[", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_property_path(r.text).segments(), r.segments);
    }
}

TEST(property_path_test, reports_errors_with_message_and_position) {
    struct row {
        std::string text;
        const char* message;
        std::uint64_t position;
    };
    const std::vector<row> rows{
        {"[18446744073709551616]", "Unexpected error while parsing index", 21},
        {".a", "Expected identifier or start of index sequence but got accessor", 0},
        {"a..b", "Expected identifier but got accessor", 2},
        {"a.[0]", "Expected identifier but got accessor", 2},
        {"a[x]", "Invalid token encountered while parsing index", 2},
        {"a[1.2]", "Invalid token encountered while parsing index", 3},
        {"a[]", "Expected index but got end of index sequence", 2},
        {"a[0]b", "Expected accessor but got something else", 4},
        {"a[0]]", "Expected accessor but got something else", 4},
        {"a[12", "Expected end of index sequence but got end of input", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        try {
            parse_property_path(r.text);
            ADD_FAILURE() << "no error";
        } catch (const property_path_parser_error& e) {
            EXPECT_STREQ(e.what(), r.message);
            EXPECT_EQ(e.position(), r.position);
            EXPECT_EQ(e.path(), r.text);
        }
    }
}

TEST(property_path_test, selects_members_and_elements_without_failing) {
    sdk::io_object object;
    sdk::io_error error;
    object.set(sdk::utility::string_view("a"), sdk::io_value("text"), error);
    ASSERT_EQ(error.code(), 0);
    const sdk::io_value whole(object);
    EXPECT_EQ(property_path::select_member(whole, "a"), sdk::io_value("text"));
    EXPECT_TRUE(property_path::select_member(whole, "missing").empty());
    EXPECT_TRUE(property_path::select_member(sdk::io_value(5), "a").empty());
    // A string member cannot be indexed.
    EXPECT_TRUE(parse_property_path("a[0]").apply(whole).empty());

    const sdk::io_value shorts(sdk::utility::array<short>{1, 2, 3});
    const auto element = property_path::select_index(shorts, 2);
    EXPECT_TRUE(element.holds<short>());
    EXPECT_EQ(element, sdk::io_value(short{3}));
    EXPECT_TRUE(property_path::select_index(shorts, 3).empty());
    EXPECT_TRUE(property_path::select_index(whole, 0).empty());
    EXPECT_TRUE(property_path::select_index(sdk::io_value(sdk::utility::array<bool>{true}), 0).holds<bool>());
}

TEST(plc_identifier_test, hash_values_and_order) {
    using id = sdk::plc_identifier;
    const id::hash h;
    EXPECT_EQ(h(id()), 0xBC9FDC1B77FD5E8Cull);
    EXPECT_EQ(h(id("abc")), 0x8BDBF4FEB08AC82Dull);
    EXPECT_NE(h(id("x", "y")), h(id("y", "x")));
    EXPECT_NE(h(id(std::uint64_t{5})), h(id("5")));

    // Namespace first: empty before text before number, whatever the node part.
    EXPECT_TRUE(id(std::uint64_t{9}) < id("a", "ns"));
    EXPECT_TRUE(id(std::uint64_t{1}, "zz") < id("a", std::uint64_t{0}));
    EXPECT_TRUE(id("ab") < id("abc"));
    EXPECT_TRUE(id("abc") < id("abd"));
    EXPECT_TRUE(id(std::uint64_t{2}) < id(std::uint64_t{10}));
    EXPECT_FALSE(id("a") < id("a"));
}

TEST(io_item_dynamic_property_test, names) {
    EXPECT_STREQ(to_string(io_item_dynamic_property::value), "value");
    EXPECT_STREQ(to_string(io_item_dynamic_property::display_trend_max), "display_trend_max");
    EXPECT_STREQ(to_string(io_item_dynamic_property::tolerance_upper), "tolerance_upper");
    EXPECT_THROW(to_string(static_cast<io_item_dynamic_property>(12)), lumo::serialization::serialization_error);
}

}  // namespace
