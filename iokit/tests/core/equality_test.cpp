// Value equality within and across alternatives, and of timestamped values.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

#include "sample_values.hpp"

namespace {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;
using sdk::io_value;

struct equality_case {
    const char* what;
    io_value a;
    io_value b;
    bool equal;
};

TEST(Equality, Table) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    const equality_case cases[] = {
        {"two empty values", io_value(), io_value(), true},
        {"empty and empty text", io_value(), io_value(""), false},
        {"empty and int 0", io_value(), io_value(0), false},
        {"float NaN with itself", io_value(nan_f), io_value(nan_f), false},
        {"double NaN with itself", io_value(nan_d), io_value(nan_d), false},
        {"float +0 and -0", io_value(0.0f), io_value(-0.0f), true},
        {"double NaN and float NaN", io_value(nan_d), io_value(nan_f), false},
        {"int 7 and long 7 (same head)", io_value(7), io_value(sdk::io_long(7)), true},
        {"int 7 and long 8 (same head)", io_value(7), io_value(sdk::io_long(8)), false},
        {"char -1 and signed char -1", io_value(static_cast<char>(-1)), io_value(static_cast<signed char>(-1)), true},
        {"int 7 and unsigned 7", io_value(7), io_value(7u), true},
        {"int -1 and unsigned max", io_value(-1), io_value(4294967295u), false},
        {"bool true and int 2", io_value(true), io_value(2), true},
        {"int 2 and bool true", io_value(2), io_value(true), true},
        {"bool false and int 0", io_value(false), io_value(0), true},
        {"int 5 and double 5.0", io_value(5), io_value(5.0), true},
        {"int 5 and double 5.5", io_value(5), io_value(5.5), false},
        {"int 12 and text 12", io_value(12), io_value("12"), true},
        {"text 12 and int 12", io_value("12"), io_value(12), true},
        {"text abc and int 0", io_value("abc"), io_value(0), false},
        {"texts with a NUL byte apart", io_value("a\0b", 3), io_value("a\0c", 3), false},
        {"equal texts", io_value("same"), io_value(std::string_view("same")), true},
        {"int arrays of different counts", io_value(util::array<int>{1, 2}), io_value(util::array<int>{1, 2, 3}),
         false},
        {"int and long arrays alike", io_value(util::array<int>{1, -2}), io_value(util::array<sdk::io_long>{1, -2}),
         true},
        {"empty int and empty double arrays", io_value(util::array<int>{}), io_value(util::array<double>{}), true},
        {"int and double arrays alike", io_value(util::array<int>{1, 2}), io_value(util::array<double>{1.0, 2.0}),
         true},
        {"float arrays with NaN", io_value(util::array<float>{nan_f}), io_value(util::array<float>{nan_f}), false},
        {"string arrays", io_value(util::array<util::string>{util::string("x")}),
         io_value(util::array<util::string>{util::string("x")}), true},
        {"value array and int array", samples::value_for(33), io_value(util::array<int>{1}), false},
        {"value array with the same elements", samples::value_for(33), samples::value_for(33), true},
        {"value array of numbers and int array", io_value([] {
             util::array<io_value> a(2);
             a[0] = io_value(1);
             a[1] = io_value("2");
             return a;
         }()),
         io_value(util::array<int>{1, 2}), true},
        {"scalar and array", io_value(1), io_value(util::array<int>{1}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
    }
}

TEST(Equality, ObjectsNeverEqualNotEvenThemselves) {
    const io_value object = samples::value_for(16);
    EXPECT_FALSE(object == object);
    const io_value objects = samples::value_for(32);
    EXPECT_FALSE(objects == objects);
    EXPECT_FALSE(objects == samples::value_for(32));
}

TEST(Equality, EveryAlternativeAgainstEveryOtherNeverThrows) {
    // Also checks symmetry: the cross-alternative rule tries both directions.
    for (std::size_t i = 0; i < io_value::alternative_count; ++i)
        for (std::size_t j = 0; j < io_value::alternative_count; ++j) {
            const io_value a = samples::value_for(i);
            const io_value b = samples::value_for(j);
            EXPECT_EQ(a == b, b == a) << i << " vs " << j;
            if (i == j && i != 16 && i != 32) {
                EXPECT_TRUE(a == b) << i;
            }
        }
}

TEST(DataValueEquality, TimestampsThenValuesQualityIgnored) {
    using q = sdk::io_data_value::value_quality;
    const sdk::io_data_value a(io_value(1), sdk::io_timestamp(10), q::good);
    const sdk::io_data_value b(io_value(1.0), sdk::io_timestamp(10), q::bad);
    const sdk::io_data_value c(io_value(1), sdk::io_timestamp(11), q::good);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(c == io_value(1));
    EXPECT_TRUE(io_value(1) == c);

    const sdk::io_data_value nan(io_value(std::numeric_limits<float>::quiet_NaN()), q::good);
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != io_value(std::numeric_limits<float>::quiet_NaN()));
}

}  // namespace
