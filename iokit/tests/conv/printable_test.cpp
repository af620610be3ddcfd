#include <cmath>
#include <string>
#include <vector>

#include "conv_test_util.hpp"

using namespace conv_test;
using sdk::io_value;
using sdk::utility::array;
using sdk::utility::string;

namespace {

std::string printed(const io_value& v, char c = ' ', std::size_t width = 2, std::size_t level = 0) {
    return text_of(v.printable_string(c, width, level));
}

}  // namespace

TEST(PrintableForm, ScalarLines) {
    struct line_case {
        const char* label;
        io_value value;
        std::string_view expected;
    };
    const std::vector<line_case> cases = {
        {"empty", io_value(), "empty"},
        {"true", io_value(true), "(boolean) true"},
        {"false", io_value(false), "(boolean) false"},
        {"signed char", io_value(static_cast<signed char>(-128)), "(i8) -128"},
        {"char is its code", io_value(static_cast<char>(0xFF)), "(i8) -1"},
        {"short", io_value(static_cast<short>(-7)), "(i16) -7"},
        {"int", io_value(-7), "(i32) -7"},
        {"long prints as int", io_value(sdk::io_long(INT32_MIN)), "(i32) -2147483648"},
        {"long long min", io_value(INT64_MIN), "(i64) -9223372036854775808"},
        {"unsigned char", io_value(static_cast<unsigned char>(255)), "(u8) 255"},
        {"unsigned short", io_value(static_cast<unsigned short>(0)), "(u16) 0"},
        {"unsigned long", io_value(sdk::io_ulong(UINT32_MAX)), "(u32) 4294967295"},
        {"ull max", io_value(UINT64_MAX), "(u64) 18446744073709551615"},
        {"float 1.5", io_value(1.5f), "(flt) 1.5"},
        {"float 0.1", io_value(0.1f), "(flt) 0.1"},
        {"double 1e20", io_value(1e20), "(dbl) 1e+20"},
        {"double 1.5e-07", io_value(1.5e-7), "(dbl) 1.5e-07"},
        {"double 1e5", io_value(1e5), "(dbl) 1e+05"},
        {"double 0.001", io_value(0.001), "(dbl) 0.001"},
        {"negative zero", io_value(-0.0), "(dbl) -0"},
        {"-inf", io_value(-INFINITY), "(flt) -inf"},
        {"default NaN", io_value(default_nan()), "(dbl) -nan(ind)"},
        {"quiet NaN", io_value(std::bit_cast<double>(std::uint64_t{0x7FF8000000000000})), "(dbl) nan"},
        {"negative NaN with payload", io_value(std::bit_cast<double>(std::uint64_t{0xFFF8000000000002})), "(dbl) -nan"},
        {"negative signalling NaN", io_value(std::bit_cast<float>(std::uint32_t{0xFF800001})), "(flt) -nan(snan)"},
        {"empty text", io_value(""), "(string) \"\""},
        {"raw bytes", io_value("a\"\n\0b", 5), std::string_view("(string) \"a\"\n\0b\"", 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(printed(c.value), c.expected);
    }
    volatile double zero = 0.0;
    EXPECT_EQ(printed(io_value(zero / zero)), "(dbl) -nan(ind)") << "0/0 on this hardware";
}

TEST(PrintableForm, IndentationAndArrays) {
    EXPECT_EQ(printed(io_value(), ' ', 4, 2), "        empty");
    EXPECT_EQ(printed(io_value(1), '\t', 1, 1), "\t(i32) 1");
    EXPECT_EQ(printed(io_value(array<int>({1})), '.', 0, 5), "array (1) {\n(i32) 1\n}");
    EXPECT_EQ(printed(io_value(array<double>())), "array (0) {\n}");
    EXPECT_EQ(printed(io_value(array<char>({'A'})), '-', 1, 1), "-array (1) {\n--(i8) 65\n-}");

    // Values in a value array nest with their own blocks.
    array<io_value> nested(3);
    nested[0] = io_value(array<string>({string("x")}));
    nested[1] = io_value();
    nested[2] = io_value(true);
    EXPECT_EQ(printed(io_value(std::move(nested))),
              "array (3) {\n"
              "  array (1) {\n"
              "    (string) \"x\"\n"
              "  }\n"
              "  empty\n"
              "  (boolean) true\n"
              "}");
}

TEST(PrintableForm, OverlargeIndentationIsRefused) {
    EXPECT_THROW((void)io_value(1).printable_string(' ', SIZE_MAX, 2), std::length_error);
}

namespace {

void set(sdk::io_object& o, const char* name, io_value v) {
    sdk::io_error error;
    o.set(name, std::move(v), error);
    ASSERT_EQ(error.code(), ok) << name;
}

}  // namespace

TEST(PrintableForm, NestedObjectsExactly) {
    sdk::io_structure_type sub_type;
    sub_type.set_member("on", sdk::io_data_type{sdk::io_data_type::boolean, 0, 0, 0});
    sdk::io_object sub(42, std::move(sub_type));
    set(sub, "on", io_value(true));
    sdk::io_object top;
    // Set out of order: members print in name order.
    set(top, "sub", io_value(std::move(sub)));
    set(top, "name", io_value("pump"));
    set(top, "count", io_value(3));
    set(top, "limits", io_value(array<double>({0.5, 100.0})));

    EXPECT_EQ(printed(io_value(std::move(top)), ' ', 2, 0),
              "object<?> {\n"
              "[count] =>\n"
              "  (i32) 3\n"
              "[limits] =>\n"
              "  array (2) {\n"
              "    (dbl) 0.5\n"
              "    (dbl) 100\n"
              "  }\n"
              "[name] =>\n"
              "  (string) \"pump\"\n"
              "[sub] =>\n"
              "  object<42> {\n"
              "  [on] =>\n"
              "    (boolean) true\n"
              "  }\n"
              "}");
}

TEST(PrintableForm, ObjectEdgeCases) {
    EXPECT_EQ(printed(io_value(sdk::io_object()), ' ', 1, 1), " object<?> {\n }");
    EXPECT_EQ(printed(io_value(sdk::io_object(18446744073709551615ull, sdk::io_structure_type()))),
              "object<18446744073709551615> {\n}");

    sdk::io_object o;
    set(o, "", io_value());  // an empty name and an empty value are ordinary
    array<sdk::io_object> list(1);
    list[0] = o;
    EXPECT_EQ(printed(io_value(std::move(list)), '.', 1, 0),
              "array (1) {\n"
              ".object<?> {\n"
              ".[] =>\n"
              "..empty\n"
              ".}\n"
              "}");
}
