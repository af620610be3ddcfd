#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/kivo/derived_values/non_numeric.hpp>
#include <lumo/kivo/derived_values/tolerance_arithmetic.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
using lumo::kivo::derived_values::compute_bound;
using lumo::kivo::detail::tolerance_bound_value;
using quality = v2::io_data_value::value_quality;

// The number a result holds, widened for comparison; exactness is checked per kind below.
struct expected {
    std::uint64_t kind;
    std::uint32_t basic_type;
    long double number;
};

long double number_of(const v2::io_value& v) {
    switch (v.index()) {
        case 4:
            return v.get_unchecked<4>();
        case 5:
            return v.get_unchecked<5>().value;
        case 6:
            return v.get_unchecked<6>();
        case 9:
            return v.get_unchecked<9>();
        case 10:
            return v.get_unchecked<10>().value;
        case 11:
            return v.get_unchecked<11>();
        case 12:
            return v.get_unchecked<12>();
        case 13:
            return v.get_unchecked<13>();
        default:
            return std::numeric_limits<long double>::quiet_NaN();
    }
}

struct arithmetic_case {
    const char* name;
    v2::io_value value, offset_abs, offset_rel;
    expected result;
};

TEST(ToleranceArithmetic, ResultKindAndValueFollowTheOperandKinds) {
    const long double two53 = 9007199254740992.0L;
    const std::vector<arithmetic_case> cases = {
        {"ints", 10, 2, 1, {4, v2::io_data_type::i32, 22}},
        {"bool and unsigned char count as int",
         true,
         static_cast<unsigned char>(255),
         true,
         {4, v2::io_data_type::i32, 257}},
        {"short, unsigned short, unsigned char",
         static_cast<short>(-3),
         static_cast<unsigned short>(1),
         static_cast<unsigned char>(255),
         {4, v2::io_data_type::i32, -767}},
        {"char is signed",
         static_cast<char>(-1),
         static_cast<char>(-1),
         static_cast<char>(-1),
         {4, v2::io_data_type::i32, -1}},
        {"unsigned int with long gives unsigned long",
         2u,
         v2::io_long(-1),
         static_cast<signed char>(0),
         {10, v2::io_data_type::u32, 1}},
        {"long with unsigned int", v2::io_long(1), 0u, 0, {10, v2::io_data_type::u32, 1}},
        {"negative offset wraps in unsigned int", 1u, -2, 0, {9, v2::io_data_type::u32, 4294967295.0L}},
        {"offset_rel + 1 wraps to 0", 2147483647, 0, 4294967295u, {9, v2::io_data_type::u32, 0}},
        {"long long offset on unsigned long long",
         1ull,
         -5ll,
         false,
         {11, v2::io_data_type::u64, 18446744073709551612.0L}},
        {"product wraps", 18446744073709551615ull, true, true, {11, v2::io_data_type::u64, 18446744073709551615.0L}},
        {"binary32 product widened", 0.1f, 0.0, 0, {13, v2::io_data_type::double_, 0.10000000149011612}},
        {"double value, float offset", 100.0, 5, 0.1f, {13, v2::io_data_type::double_, 115.00000238418579}},
        {"float value, float offset", 100.0f, 5, 0.1f, {12, v2::io_data_type::float_, 115}},
        {"long long rounded to binary32",
         static_cast<long long>(9007199254740993),
         0.0f,
         0,
         {12, v2::io_data_type::float_, two53}},
        {"unsigned long long max to double",
         18446744073709551615ull,
         0.0,
         0,
         {13, v2::io_data_type::double_, 18446744073709551616.0L}},
        {"double offset_rel -1", 3, 0.5f, -1.0, {13, v2::io_data_type::double_, 0.5}},
        {"long long wins over unsigned long", v2::io_ulong(7), -10ll, 0, {6, v2::io_data_type::i64, -3}},
        {"signed overflow wraps in int", 2147483647, 1, 0, {4, v2::io_data_type::i32, -2147483648.0L}},
        {"long long product wraps", 4611686018427387904ll, 0ll, 1, {6, v2::io_data_type::i64, -9223372036854775808.0L}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const v2::io_value r = tolerance_bound_value(c.value, c.offset_abs, c.offset_rel);
        EXPECT_EQ(r.index(), c.result.kind);
        EXPECT_EQ(r.type().type, c.result.basic_type);
        EXPECT_EQ(r.type().array_type, 0u);
        EXPECT_EQ(number_of(r), c.result.number);
    }
}

TEST(ToleranceArithmetic, TheFloatResultIsExactlyTheRoundedBinary32) {
    // With value float and offset double the product is rounded to binary32 before the addition.
    const v2::io_value r = tolerance_bound_value(0.1f, 0.0, 0);
    ASSERT_EQ(r.index(), 13u);
    EXPECT_EQ(r.get_unchecked<13>(), static_cast<double>(0.1f));
    // A fused multiply-add would keep the exact product 0.1f * 3 here; the rounded one differs from it.
    const float a = 0.1f, b = 3.0f;
    const v2::io_value fused = tolerance_bound_value(a, 1e-9f, b - 1.0f);
    ASSERT_EQ(fused.index(), 12u);
    volatile float product = a * b;
    EXPECT_EQ(fused.get_unchecked<12>(), 1e-9f + product);
    // Beyond the range gives an infinity.
    const v2::io_value inf = tolerance_bound_value(std::numeric_limits<float>::max(), 0, 1);
    ASSERT_EQ(inf.index(), 12u);
    EXPECT_TRUE(std::isinf(inf.get_unchecked<12>()));
}

TEST(ToleranceArithmetic, NonNumericOperandsGiveAnEmptyValue) {
    const v2::io_value text("12");
    const v2::io_value array(lumo::iosdk::v2::utility::array<int>{});
    const std::vector<v2::io_value> odd = {v2::io_value{}, text, array};
    for (const auto& o : odd) {
        SCOPED_TRACE(o.index());
        EXPECT_TRUE(tolerance_bound_value(o, 1, 1).empty());
        EXPECT_TRUE(tolerance_bound_value(1, o, 1).empty());
        EXPECT_TRUE(tolerance_bound_value(1, 1, o).empty());
        EXPECT_EQ(tolerance_bound_value(1, 1, o).type(), v2::io_data_type{});
    }
}

TEST(ToleranceArithmetic, TheSharedNonNumericArmRejectsUnknownKinds) {
    v2::io_value r(5);
    lumo::kivo::detail::empty_value_for_non_numeric(r, 15);
    EXPECT_TRUE(r.empty());
    lumo::kivo::detail::empty_value_for_non_numeric(r, 33);
    EXPECT_TRUE(r.empty());
    EXPECT_THROW(lumo::kivo::detail::empty_value_for_non_numeric(r, 13), std::logic_error);
    EXPECT_THROW(lumo::kivo::detail::empty_value_for_non_numeric(r, 34), std::logic_error);
}

v2::io_data_value data(v2::io_value v, std::int64_t ts, std::uint32_t q) {
    v2::io_data_value d(std::move(v), v2::io_timestamp(ts), static_cast<quality>(static_cast<std::int32_t>(q)));
    return d;
}

struct bound_case {
    const char* name;
    v2::io_data_value value, offset_abs, offset_rel;
    std::uint64_t kind;
    std::uint32_t quality_code;
    std::int64_t timestamp;
};

TEST(ToleranceArithmetic, BoundQualityAndTimestamp) {
    const std::vector<bound_case> cases = {
        {"all good", data(10, 5, 1), data(2, 9, 1), data(1, 7, 1), 4, 1, 9},
        {"one empty, others bad", data(v2::io_value{}, 5, 1), data(2, 9, 0x80000000u), data(1, 7, 0), 0, 0x80000002u,
         9},
        {"one with quality 0", data(10, 5, 1), data(2, 3, 0), data(1, 7, 1), 0, 0x80000000u, 7},
        {"one bad", data(10, 5, 0x80000001u), data(2, 3, 1), data(1, 2, 1), 0, 0x80000000u, 5},
        {"a string, all good", data("x", 5, 1), data(2, 9, 1), data(1, 7, 1), 0, 0x80000000u, 9},
        {"an array, all good", data(v2::utility::array<double>{}, 1, 1), data(2, 2, 1), data(1, 3, 1), 0, 0x80000000u,
         3},
        {"the slots before any update", v2::io_data_value{}, v2::io_data_value{}, v2::io_data_value{}, 0, 0x80000002u,
         0},
        {"timestamps compare as signed", data(1, -5, 1), data(2, -9, 1), data(1, -7, 1), 4, 1, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const v2::io_data_value b = compute_bound(c.value, c.offset_abs, c.offset_rel);
        EXPECT_EQ(b.value().index(), c.kind);
        EXPECT_EQ(static_cast<std::uint32_t>(b.quality()), c.quality_code);
        EXPECT_EQ(b.timestamp().ticks(), c.timestamp);
        if (c.kind == 0) {
            EXPECT_TRUE(b.empty());
        }
    }
}

}  // namespace
