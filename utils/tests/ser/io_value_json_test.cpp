#include <cmath>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/utils/serialization.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace {

namespace ser = lumo::serialization;
namespace v2 = lumo::iosdk::v2;
using lumo::json;

v2::io_value read(const json& j) {
    v2::io_value v;
    ser::read_or_throw(j, v);
    return v;
}

TEST(IoValueJson, ReadsEachJsonKind) {
    EXPECT_TRUE(read(json(nullptr)).empty());
    EXPECT_EQ(*read(json(true)).get_if<bool>(), true);
    EXPECT_EQ(*read(json::parse("5")).get_if<unsigned long long>(), 5u);
    EXPECT_EQ(*read(json::parse("-5")).get_if<long long>(), -5);
    EXPECT_EQ(*read(json::parse("5.0")).get_if<double>(), 5.0);
    const auto text = read(json(std::string("a\0b", 3)));
    ASSERT_TRUE(text.holds<v2::utility::string>());
    EXPECT_EQ(text.get_if<v2::utility::string>()->size(), 3u);

    const auto array = read(json::parse(R"([1,"a",null])"));
    ASSERT_EQ(array.index(), 33u);
    const auto& elements = *array.get_if<v2::utility::array<v2::io_value>>();
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(*elements[0].get_if<unsigned long long>(), 1u);
    EXPECT_EQ(std::string_view(elements[1].get_if<v2::utility::string>()->c_str()), "a");
    EXPECT_TRUE(elements[2].empty());

    const auto empty_array = read(json::array());
    ASSERT_EQ(empty_array.index(), 33u);
    EXPECT_EQ(empty_array.get_if<v2::utility::array<v2::io_value>>()->data(), nullptr);  // nothing allocated

    const auto empty_object = read(json::object());
    ASSERT_TRUE(empty_object.holds<v2::io_object>());
    EXPECT_TRUE(empty_object.get_if<v2::io_object>()->begin() == empty_object.get_if<v2::io_object>()->end());
}

TEST(IoValueJson, BinaryValueDeepInsideFailsWithPath) {
    json doc = json::parse(R"({"a":{"list":[1,2]}})");
    doc["a"]["list"][1] = json::binary({1, 2, 3});
    doc["a"]["z"] = 1;
    v2::io_value v;
    try {
        ser::read_or_throw(doc, v);
        FAIL();
    } catch (const ser::exception_with_context& e) {
        const auto& ctx = e.context();
        ASSERT_EQ(ctx.size(), 4u);
        const auto& root = std::get<ser::error_frame>(ctx[0]);
        const auto& a = std::get<ser::error_frame>(ctx[1]);
        const auto& list = std::get<ser::error_frame>(ctx[2]);
        const auto& element = std::get<ser::error_frame>(ctx[3]);
        EXPECT_EQ(*root.type, typeid(v2::io_value));
        EXPECT_EQ(a.member(), "a");
        EXPECT_EQ(a.given, "object");
        EXPECT_EQ(list.member(), "list");
        EXPECT_EQ(list.given, "array");
        EXPECT_EQ(element.index(), 1u);
        EXPECT_EQ(element.given, "");
        for (const auto* f : {&root, &a, &list, &element}) EXPECT_EQ(f->reason, ser::error_reason::invalid_type);
    }
    EXPECT_TRUE(v.empty());  // nothing half-built reaches the target

    json member_doc = json::object();
    member_doc["blob"] = json::binary({0});
    try {
        ser::read_or_throw(member_doc, v);
        FAIL();
    } catch (const ser::exception_with_context& e) {
        ASSERT_EQ(e.context().size(), 2u);
        const auto& blob = std::get<ser::error_frame>(e.context()[1]);
        EXPECT_EQ(blob.member(), "blob");
        EXPECT_EQ(blob.given, "binary");
        EXPECT_EQ(blob.reason, ser::error_reason::invalid_type);
    }
}

TEST(IoValueJson, WritesEachAlternative) {
    EXPECT_EQ(ser::serialize(v2::io_value()), json(nullptr));
    EXPECT_EQ(ser::serialize(v2::io_value(static_cast<signed char>(-1))).dump(), "-1");
    EXPECT_EQ(ser::serialize(v2::io_value(static_cast<unsigned char>(255))).dump(), "255");
    EXPECT_EQ(ser::serialize(v2::io_value(v2::io_long(-2147483647 - 1))).dump(), "-2147483648");
    EXPECT_EQ(ser::serialize(v2::io_value(v2::io_ulong(4294967295u))).dump(), "4294967295");
    EXPECT_EQ(ser::serialize(v2::io_value(static_cast<char>(-3))).dump(), "-3");
    EXPECT_TRUE(ser::serialize(v2::io_value(-1LL)).is_number_integer());
    EXPECT_TRUE(ser::serialize(v2::io_value(1ULL)).is_number_unsigned());
    // A float is widened, not rounded to its shortest decimal form.
    EXPECT_EQ(ser::serialize(v2::io_value(0.1f)).get<double>(), static_cast<double>(0.1f));
    EXPECT_NE(ser::serialize(v2::io_value(0.1f)).get<double>(), 0.1);

    v2::utility::array<short> shorts{1, -2, 3};
    EXPECT_EQ(ser::serialize(v2::io_value(shorts)).dump(), "[1,-2,3]");
    v2::utility::array<v2::utility::string> texts{v2::utility::string("x"), v2::utility::string("")};
    EXPECT_EQ(ser::serialize(v2::io_value(texts)).dump(), R"(["x",""])");
    v2::utility::array<bool> flags{true, false};
    EXPECT_EQ(ser::serialize(v2::io_value(flags)).dump(), "[true,false]");
}

TEST(IoValueJson, RoundTripKeepsMembersKindsAndSortsKeys) {
    const auto text =
        R"({"z":[1,-2,2.5,"s",null,true,{"k":[]}],"a":{"n":-9223372036854775808,"u":18446744073709551615},"m":{}})";
    const json doc = json::parse(text);
    const auto value = read(doc);
    const json back = ser::serialize(value);
    EXPECT_EQ(back, doc);
    EXPECT_EQ(back.dump(), doc.dump());
    EXPECT_EQ(back.dump().substr(0, 5), R"({"a":)");
    EXPECT_TRUE(back["z"][0].is_number_unsigned());
    EXPECT_TRUE(back["z"][1].is_number_integer() && !back["z"][1].is_number_unsigned());
    EXPECT_TRUE(back["z"][2].is_number_float());

    // Inside records and containers the reader is found like any other.
    std::vector<v2::io_value> list;
    ser::read_or_throw(json::parse(R"([1,{"x":"y"}])"), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ser::serialize(list).dump(), R"([1,{"x":"y"}])");
}

}  // namespace
