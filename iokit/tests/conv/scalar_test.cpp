#include <cmath>
#include <random>
#include <vector>

#include "conv_test_util.hpp"

using namespace conv_test;
using sdk::io_value;
using sdk::utility::string;

namespace {

struct number_case {
    const char* label;
    io_value source;
    int code;
    long double expected;  // holds every integer of the cases below exactly
};

template <class T>
void check_numbers(const std::vector<number_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto const r = convert<T>(c.source);
        EXPECT_EQ(r.code, c.code);
        if (c.code == ok) {
            EXPECT_EQ(static_cast<long double>(r.value), c.expected);
        } else {
            EXPECT_EQ(r.value, T{}) << "a failure returns the zero value";
        }
    }
}

io_value object_value() { return io_value(sdk::io_object()); }
io_value int_array(std::initializer_list<int> v) { return io_value(sdk::utility::array<int>(v)); }

}  // namespace

TEST(ScalarConversion, SignedAndUnsignedRangesCompareByMathematicalValue) {
    check_numbers<unsigned char>({
        {"int 255", io_value(255), ok, 255},
        {"int 256", io_value(256), too_large, 0},
        {"int -1", io_value(-1), too_large, 0},
        {"signed char -1", io_value(static_cast<signed char>(-1)), too_large, 0},
        {"char 0xFF is -1", io_value(static_cast<char>(0xFF)), too_large, 0},
        {"float 300", io_value(300.0f), too_large, 0},
        {"float -1", io_value(-1.0f), too_large, 0},
    });
    check_numbers<signed char>({
        {"-128", io_value(-128), ok, -128},
        {"127", io_value(127), ok, 127},
        {"128", io_value(128), too_large, 0},
        {"-129", io_value(-129), too_large, 0},
        {"unsigned char 200", io_value(static_cast<unsigned char>(200)), too_large, 0},
    });
    check_numbers<int>({
        {"empty", io_value(), ok, 0},
        {"bool true", io_value(true), too_large, 0},
        {"bool false", io_value(false), too_large, 0},
        {"unsigned 2147483648", io_value(2147483648u), too_large, 0},
        {"long long 2147483648", io_value(2147483648ll), too_large, 0},
        {"long long -2147483648", io_value(-2147483648ll), ok, -2147483648.0L},
        {"io_long min", io_value(sdk::io_long(INT32_MIN)), ok, INT32_MIN},
        {"char 0xFF", io_value(static_cast<char>(0xFF)), ok, -1},
        {"float 3", io_value(3.0f), ok, 3},
        {"float -0", io_value(-0.0f), ok, 0},
        {"float 3.5", io_value(3.5f), too_large, 0},
        {"float NaN", io_value(std::nanf("")), too_large, 0},
        {"float inf", io_value(INFINITY), too_large, 0},
        {"float 16777216", io_value(16777216.0f), too_large, 0},
        {"float 16777215", io_value(16777215.0f), ok, 16777215},
        {"double 3e9", io_value(3e9), too_large, 0},
        {"double -2147483648", io_value(-2147483648.0), ok, -2147483648.0L},
        {"object", object_value(), incompatible, 0},
        {"array", int_array({1}), incompatible, 0},
        {"empty array", io_value(sdk::utility::array<int>()), incompatible, 0},
    });
    check_numbers<unsigned int>({
        {"double -1", io_value(-1.0), too_large, 0},
        {"io_ulong max", io_value(sdk::io_ulong(UINT32_MAX)), ok, UINT32_MAX},
        {"long long 4294967296", io_value(4294967296ll), too_large, 0},
    });
    check_numbers<long long>({
        {"ull 2^63", io_value(9223372036854775808ull), too_large, 0},
        {"ull 2^63-1", io_value(9223372036854775807ull), ok, 9223372036854775807.0L},
        {"double 2^53-1", io_value(9007199254740991.0), ok, 9007199254740991.0L},
        {"double 2^53", io_value(9007199254740992.0), too_large, 0},
        {"double -(2^53-1)", io_value(-9007199254740991.0), ok, -9007199254740991.0L},
    });
    check_numbers<unsigned long long>({
        {"long long -1", io_value(-1ll), too_large, 0},
        {"long long max", io_value(INT64_MAX), ok, 9223372036854775807.0L},
        {"ull max", io_value(UINT64_MAX), ok, 18446744073709551615.0L},
    });
}

namespace {

// Every integer export at both ends of its range, from numbers and from text.
template <class E, class Range>
void check_range_ends() {
    SCOPED_TRACE(typeid(E).name());
    auto as = [](const io_value& v) {
        auto const r = convert<E>(v);
        return std::pair<int, long double>(r.code, static_cast<long double>(static_cast<Range>(r.value)));
    };
    using limits = std::numeric_limits<Range>;
    auto const max = static_cast<unsigned long long>(limits::max());
    auto const min = static_cast<long long>(limits::min());
    using P = std::pair<int, long double>;
    EXPECT_EQ(as(io_value(max)), P(ok, static_cast<long double>(max)));
    EXPECT_EQ(as(io_value(min)), P(ok, static_cast<long double>(min)));
    EXPECT_EQ(as(io_value(std::to_string(max))), P(ok, static_cast<long double>(max)));
    EXPECT_EQ(as(io_value(std::to_string(min))), P(ok, static_cast<long double>(min)));
    std::string const above = max == UINT64_MAX ? "18446744073709551616" : std::to_string(max + 1);
    std::string const below = min == INT64_MIN ? "-9223372036854775809" : std::to_string(min - 1);
    if (max != UINT64_MAX) {
        EXPECT_EQ(as(io_value(max + 1)).first, too_large);
    }
    if (min != INT64_MIN) {
        EXPECT_EQ(as(io_value(min - 1)).first, too_large);
    }
    EXPECT_EQ(as(io_value(above)).first, incompatible);
    EXPECT_EQ(as(io_value(below)).first, incompatible);
    EXPECT_EQ(as(io_value(sdk::io_object())).first, incompatible);
    EXPECT_EQ(as(io_value(sdk::utility::array<bool>())).first, incompatible);
    EXPECT_EQ(as(io_value(false)).first, too_large);
}

}  // namespace

TEST(ScalarConversion, EveryIntegerExportAtItsRangeEnds) {
    check_range_ends<char, signed char>();
    check_range_ends<signed char, signed char>();
    check_range_ends<unsigned char, unsigned char>();
    check_range_ends<short, short>();
    check_range_ends<unsigned short, unsigned short>();
    check_range_ends<int, int>();
    check_range_ends<unsigned int, unsigned int>();
    check_range_ends<sdk::io_long, std::int32_t>();
    check_range_ends<sdk::io_ulong, std::uint32_t>();
    check_range_ends<long long, long long>();
    check_range_ends<unsigned long long, unsigned long long>();
    check_range_ends<long, long long>();
    check_range_ends<unsigned long, unsigned long long>();
}

TEST(ScalarConversion, IntegerTextMustBeWholeDecimalInRange) {
    check_numbers<int>({
        {"empty text", io_value(""), ok, 0},
        {"42", io_value("42"), ok, 42},
        {"-42", io_value("-42"), ok, -42},
        {"007", io_value("007"), ok, 7},
        {"-0", io_value("-0"), ok, 0},
        {"-2147483648", io_value("-2147483648"), ok, -2147483648.0L},
        {"+42", io_value("+42"), incompatible, 0},
        {" 42", io_value(" 42"), incompatible, 0},
        {"42 ", io_value("42 "), incompatible, 0},
        {"4.2", io_value("4.2"), incompatible, 0},
        {"0x10", io_value("0x10"), incompatible, 0},
        {"-", io_value("-"), incompatible, 0},
        {"2147483648 is out of range but still 3", io_value("2147483648"), incompatible, 0},
        {"-2147483649", io_value("-2147483649"), incompatible, 0},
        {"embedded NUL",
         io_value("4\0"
                  "2",
                  3),
         incompatible, 0},
    });
    check_numbers<unsigned int>({
        {"-1", io_value("-1"), incompatible, 0},
        {"-0", io_value("-0"), incompatible, 0},
        {"4294967295", io_value("4294967295"), ok, 4294967295.0L},
        {"4294967296", io_value("4294967296"), incompatible, 0},
    });
    check_numbers<char>({
        {"A", io_value("A"), incompatible, 0},
        {"65", io_value("65"), ok, 65},
        {"-128", io_value("-128"), ok, -128},
        {"128", io_value("128"), incompatible, 0},
    });
    check_numbers<unsigned char>({{"256", io_value("256"), incompatible, 0}});
    check_numbers<long long>({
        {"min", io_value("-9223372036854775808"), ok, -9223372036854775807.0L - 1},
        {"max+1", io_value("9223372036854775808"), incompatible, 0},
        {"many digits", io_value("000000000000000000000000000012"), ok, 12},
    });
    check_numbers<unsigned long long>({
        {"max", io_value("18446744073709551615"), ok, 18446744073709551615.0L},
        {"max+1", io_value("18446744073709551616"), incompatible, 0},
    });
}

TEST(ScalarConversion, FloatAndDoubleTargetsKeepOnlyExactValues) {
    check_numbers<float>({
        {"empty", io_value(), ok, 0},
        {"bool", io_value(true), too_large, 0},
        {"short min", io_value(static_cast<short>(-32768)), ok, -32768},
        {"int 2^24-1", io_value(16777215), ok, 16777215},
        {"int -(2^24-1)", io_value(-16777215), ok, -16777215},
        {"int 2^24 (exact in float, still refused)", io_value(16777216), too_large, 0},
        {"int -2^24", io_value(-16777216), too_large, 0},
        {"ull 2^24", io_value(16777216ull), too_large, 0},
        {"double 1e39", io_value(1e39), too_large, 0},
        {"double NaN", io_value(std::nan("")), too_large, 0},
        {"double -inf", io_value(-INFINITY * 1.0), too_large, 0},
        {"double 1e-50 underflows with success", io_value(1e-50), ok, 0},
        {"double max float", io_value(3.4028234663852886e38), ok, std::numeric_limits<float>::max()},
        {"text", io_value("0.5"), ok, 0.5},
        {"text beyond float", io_value("1e39"), incompatible, 0},
        {"text rounding to zero in float", io_value("1e-46"), incompatible, 0},
        {"object", object_value(), incompatible, 0},
    });
    check_numbers<double>({
        {"ll 2^53", io_value(9007199254740992ll), too_large, 0},
        {"ll -(2^53-1)", io_value(-9007199254740991ll), ok, -9007199254740991.0L},
        {"unsigned max", io_value(UINT32_MAX), ok, UINT32_MAX},
        {"float 0.1 widens exactly", io_value(0.1f), ok, static_cast<long double>(0.1f)},
        {"array", int_array({}), incompatible, 0},
    });
    check_numbers<long double>({
        {"ll 2^53", io_value(9007199254740992ll), too_large, 0},
        {"text", io_value("0.1"), ok, static_cast<long double>(0.1)},
    });
    // Special values pass between the floating types unchanged.
    EXPECT_TRUE(std::isnan(convert<float>(io_value(std::nanf(""))).value));
    EXPECT_TRUE(std::isinf(convert<double>(io_value(-INFINITY)).value));
}

TEST(ScalarConversion, FloatingTextGrammar) {
    struct text_case {
        const char* text;
        bool valid;
        double expected;
    };
    const std::vector<text_case> cases = {
        {"1e3", true, 1000},     {".5", true, 0.5},
        {"5.", true, 5},         {"-0.25E-2", true, -0.0025},
        {"1e+2", true, 100},     {"4.9e-324", true, 4.9e-324},
        {"inf", true, INFINITY}, {"-Infinity", true, -INFINITY},
        {"INF", true, INFINITY}, {"1e400", false, 0},
        {"1e-400", false, 0},    {"+1", false, 0},
        {"0x1p3", false, 0},     {" 1", false, 0},
        {"1 ", false, 0},        {"1e", false, 0},
        {".", false, 0},         {"-", false, 0},
        {"infin", false, 0},     {"nan(a-b)", false, 0},
        {"nanx", false, 0},      {"--1", false, 0},
        {"1..2", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto const r = convert<double>(io_value(c.text));
        EXPECT_EQ(r.code, c.valid ? ok : incompatible);
        if (c.valid) {
            EXPECT_EQ(r.value, c.expected);
        }
    }

    struct nan_case {
        const char* text;
        std::uint64_t double_bits;
        std::uint32_t float_bits;
    };
    const std::vector<nan_case> nans = {
        {"nan", 0x7FF8000000000000, 0x7FC00000},        {"-nan", 0xFFF8000000000000, 0xFFC00000},
        {"NaN(foo_1)", 0x7FF8000000000000, 0x7FC00000}, {"nan()", 0x7FF8000000000000, 0x7FC00000},
        {"nan(ind)", 0xFFF8000000000000, 0xFFC00000},  // the default NaN whatever the sign
        {"-NAN(IND)", 0xFFF8000000000000, 0xFFC00000},  {"nan(snan)", 0x7FF0000000000001, 0x7F800001},
    };
    for (const auto& c : nans) {
        SCOPED_TRACE(c.text);
        auto const d = convert<double>(io_value(c.text));
        ASSERT_EQ(d.code, ok);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d.value), c.double_bits);
        auto const f = convert<float>(io_value(c.text));
        ASSERT_EQ(f.code, ok);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(f.value), c.float_bits);
    }
}

TEST(ScalarConversion, BooleanTargetNeverFails) {
    struct bool_case {
        const char* label;
        io_value source;
        bool expected;
    };
    const std::vector<bool_case> cases = {
        {"empty", io_value(), false},
        {"int 0", io_value(0), false},
        {"int -1", io_value(-1), true},
        {"ull 2^63", io_value(9223372036854775808ull), true},
        {"float NaN", io_value(std::nanf("")), true},
        {"float -0", io_value(-0.0f), false},
        {"double tiny", io_value(4.9e-324), true},
        {"empty text", io_value(""), false},
        {"0", io_value("0"), false},
        {"0.0", io_value("0.0"), false},
        {"-0", io_value("-0"), false},
        {"0e5", io_value("0e5"), false},
        {"false", io_value("false"), true},
        {"1", io_value("1"), true},
        {" 0", io_value(" 0"), true},
        {"0x0", io_value("0x0"), true},
        {"1e400 out of range", io_value("1e400"), true},
        {"1e-400 rounds to zero", io_value("1e-400"), true},
        {"object", object_value(), true},
        {"empty array", int_array({}), false},
        {"array {0}", int_array({0}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto const r = convert<bool>(c.source);
        EXPECT_EQ(r.code, ok);
        EXPECT_EQ(r.value, c.expected);
    }
}

TEST(ScalarConversion, TextTarget) {
    struct text_case {
        const char* label;
        io_value source;
        std::string_view expected;
    };
    const std::vector<text_case> cases = {
        {"empty", io_value(), ""},
        {"false", io_value(false), "false"},
        {"char A is a number", io_value('A'), "65"},
        {"char 0xFF", io_value(static_cast<char>(0xFF)), "-1"},
        {"signed char", io_value(static_cast<signed char>(-5)), "-5"},
        {"long long min", io_value(INT64_MIN), "-9223372036854775808"},
        {"ull max", io_value(UINT64_MAX), "18446744073709551615"},
        {"io_long", io_value(sdk::io_long(-7)), "-7"},
        {"text copy with NUL", io_value("a\0b", 3), std::string_view("a\0b", 3)},
        {"double 0.1", io_value(0.1), "0.1"},
        {"float 0.1 in its own precision", io_value(0.1f), "0.1"},
        {"100", io_value(100.0), "100"},
        {"1e4 ties go to fixed", io_value(1e4), "10000"},
        {"1e5", io_value(1e5), "1e+05"},
        {"1e21", io_value(1e21), "1e+21"},
        {"1e-7", io_value(1e-7), "1e-07"},
        {"0.0001", io_value(0.0001), "1e-04"},
        {"0.001", io_value(0.001), "0.001"},
        {"0.0001234", io_value(0.0001234), "0.0001234"},
        {"123400000", io_value(123400000.0), "123400000"},
        {"1500000", io_value(1500000.0), "1500000"},
        {"1.5e10", io_value(1.5e10), "1.5e+10"},
        {"max", io_value(1.7976931348623157e308), "1.7976931348623157e+308"},
        {"zero", io_value(0.0), "0"},
        {"negative zero", io_value(-0.0), "-0"},
        {"float 16777216", io_value(16777216.0f), "16777216"},
        {"inf", io_value(INFINITY * 1.0), "inf"},
        {"-inf", io_value(-INFINITY * 1.0), "-inf"},
        {"default NaN", io_value(default_nan()), "-nan(ind)"},
        {"positive quiet NaN", io_value(std::bit_cast<double>(std::uint64_t{0x7FF8000000000000})), "nan"},
        {"negative NaN with payload", io_value(std::bit_cast<double>(std::uint64_t{0xFFF8000000000001})), "-nan"},
        {"signalling NaN", io_value(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})), "nan(snan)"},
        {"float default NaN", io_value(std::bit_cast<float>(std::uint32_t{0xFFC00000})), "-nan(ind)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto const r = convert<string>(c.source);
        EXPECT_EQ(r.code, ok);
        EXPECT_EQ(text_of(r.value), c.expected);
    }
    for (const io_value& v : {object_value(), int_array({1})}) {
        auto const r = convert<string>(v);
        EXPECT_EQ(r.code, incompatible);
        EXPECT_EQ(r.value.buffer(), nullptr);
    }
}

// Every finite value and both infinities read back bit for bit from their text.
TEST(ScalarConversion, TextRoundTripIsBitIdentical) {
    std::mt19937_64 random(20261217);
    auto check = [](auto x) {
        using F = decltype(x);
        auto const text = convert<string>(io_value(x));
        ASSERT_EQ(text.code, ok);
        auto const back = convert<F>(io_value(text.value));
        ASSERT_EQ(back.code, ok) << text_of(text.value);
        using bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
        ASSERT_EQ(std::bit_cast<bits>(back.value), std::bit_cast<bits>(x)) << text_of(text.value);
    };
    for (int i = 0; i < 100000; ++i) {
        auto const bits = random();
        double const d = std::bit_cast<double>(bits);
        if (!std::isnan(d)) check(d);
        float const f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 17));
        if (!std::isnan(f)) check(f);
    }
    for (double d : {0.0, -0.0, 4.9e-324, -2.2250738585072014e-308, 1.7976931348623157e308, double(INFINITY),
                     -double(INFINITY), default_nan(), std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}),
                     std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})})
        check(d);
    for (float f : {1.4e-45f, 3.4028235e38f, -0.0f, std::bit_cast<float>(std::uint32_t{0xFFC00000}),
                    std::bit_cast<float>(std::uint32_t{0x7F800001})})
        check(f);
}

TEST(ScalarConversion, ErrorIsResetAndReportedInTheGenericCategory) {
    sdk::io_error error(42, sdk::generic_io_error_category());
    {
        sdk::io_error_diagnostics_generic details;
        details.set("key", io_value(1));
        error = sdk::io_error(7, sdk::generic_io_error_category(), std::move(details));
    }
    EXPECT_EQ(sdk::detail::get_as<int>(io_value("12"), error), 12);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(error.diagnostics_impl(), nullptr);

    EXPECT_EQ(sdk::detail::get_as<short>(io_value(true), error), 0);
    EXPECT_EQ(error, sdk::io_errc::value_too_large);
    EXPECT_EQ(error.diagnostics_impl(), nullptr);
    EXPECT_EQ(sdk::detail::get_as<short>(io_value(1), error), 1);
    EXPECT_EQ(error.code(), 0);
}

// Built-in long and unsigned long are 64-bit here: they must not be cut to the 32-bit alternatives.
TEST(ScalarConversion, ThrowingFormReachesTheSixtyFourBitPaths) {
    std::int64_t const big = 5'000'000'000'000;
    io_value const v(big);
    EXPECT_EQ(v.index(), 6u);
    EXPECT_EQ(sdk::get_as<std::int64_t>(v), big);
    EXPECT_EQ(sdk::get_as<long>(io_value("-5000000000000")), -big);
    EXPECT_EQ(sdk::get_as<std::uint64_t>(io_value(UINT64_MAX)), UINT64_MAX);
    EXPECT_EQ(static_cast<std::int32_t>(sdk::get_as<sdk::io_long>(io_value(-3))), -3);
    sdk::io_error error;
    EXPECT_EQ(sdk::detail::get_as<long>(io_value(big), error), big);
    EXPECT_EQ(sdk::detail::get_as<unsigned long>(io_value(-1), error), 0u);
    EXPECT_EQ(error.code(), too_large);
    auto const wide =
        sdk::get_as<sdk::utility::array<std::int64_t>>(io_value(sdk::utility::array<long long>({-big, big})));
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], -big);
    EXPECT_EQ(wide[1], big);
    EXPECT_EQ(sdk::get_as<sdk::utility::array<std::uint64_t>>(io_value(sdk::utility::array<int>({7})))[0], 7u);
    try {
        (void)sdk::get_as<sdk::io_long>(v);
        FAIL() << "no exception";
    } catch (const sdk::io_exception& e) {
        EXPECT_EQ(e.code(), too_large);
        EXPECT_STREQ(e.what(), "value too large");
    }
}
