#include <lumo/sqlite3pp/sqlite_value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using lumo::sqlite3pp::value;
using lumo::sqlite3pp::value_type;

constexpr std::uint64_t two63 = std::uint64_t{1} << 63;

// Runs `f` and answers "<exception type>:<what>" or "ok:<result>".
template <typename F>
std::string outcome(F f) {
    try {
        if constexpr (std::is_same_v<decltype(f()), std::string>)
            return "ok:" + f();
        else if constexpr (std::is_same_v<decltype(f()), bool>)
            return std::string("ok:") + (f() ? "true" : "false");
        else
            return "ok:" + std::to_string(f());
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument:") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range:") + e.what();
    } catch (const std::domain_error& e) {
        return std::string("domain_error:") + e.what();
    } catch (const std::range_error& e) {
        return std::string("range_error:") + e.what();
    }
}

TEST(SqliteValue, NumericConversionTable) {
    const std::string nines19(19, '9');
    const std::string nines20(20, '9');
    const std::string view_text = "12abc";
    const struct {
        const char* label;
        value v;
        std::string as_bool, as_int64, as_uint64, as_double;
    } cases[] = {
        {"empty text", value(std::string()), "ok:false", "ok:0", "ok:0", "ok:0.000000"},
        {"blank", value(" "), "invalid_argument:invalid stod argument", "invalid_argument:invalid stoll argument",
         "invalid_argument:invalid stoull argument", "invalid_argument:invalid stod argument"},
        {"12abc view", value(std::string_view(view_text)), "ok:true", "ok:12", "ok:12", "ok:12.000000"},
        {"19 nines", value(nines19), "ok:true", "out_of_range:stoll argument out of range", "ok:9999999999999999999",
         "ok:10000000000000000000.000000"},
        {"20 nines", value(nines20), "ok:true", "out_of_range:stoll argument out of range",
         "out_of_range:stoull argument out of range", "ok:100000000000000000000.000000"},
        {"-1 text", value("-1"), "ok:true", "ok:-1", "ok:18446744073709551615", "ok:-1.000000"},
        {"0.0 text", value("0.0"), "ok:false", "ok:0", "ok:0", "ok:0.000000"},
        {"wide 42", value(u" 42"), "ok:true", "ok:42", "ok:42", "ok:42.000000"},
        {"wide empty", value(std::u16string()), "ok:false", "ok:0", "ok:0", "ok:0.000000"},
        {"uint64 2^63", value(two63), "ok:true", "domain_error:Value too large for target type",
         "ok:9223372036854775808", "ok:9223372036854775808.000000"},
        {"int64 -1", value(std::int64_t{-1}), "ok:true", "ok:-1", "domain_error:Value too small for target type",
         "ok:-1.000000"},
        {"real 2^63", value(9223372036854775808.0), "ok:true", "domain_error:Value too large for target type",
         "ok:9223372036854775808", "ok:9223372036854775808.000000"},
        {"real -2^63", value(-9223372036854775808.0), "ok:true", "ok:-9223372036854775808",
         "domain_error:Value too small for target type", "ok:-9223372036854775808.000000"},
        {"real 2^64", value(18446744073709551616.0), "ok:true", "domain_error:Value too large for target type",
         "domain_error:Value too large for target type", "ok:18446744073709551616.000000"},
        {"real -0.5", value(-0.5), "ok:true", "ok:0", "domain_error:Value too small for target type", "ok:-0.500000"},
        {"real -0.0", value(-0.0), "ok:false", "ok:0", "ok:0", "ok:-0.000000"},
        {"real NaN", value(std::nan("")), "ok:true", "domain_error:Unable to convert type",
         "domain_error:Unable to convert type", "ok:nan"},
        {"boolean", value(true), "ok:true", "ok:1", "ok:1", "ok:1.000000"},
        {"null", value(), "ok:false", "ok:0", "ok:0", "ok:0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome([&] { return c.v.as_bool(); }), c.as_bool);
        EXPECT_EQ(outcome([&] { return c.v.as_int64(); }), c.as_int64);
        EXPECT_EQ(outcome([&] { return c.v.as_uint64(); }), c.as_uint64);
        EXPECT_EQ(outcome([&] { return c.v.as_double(); }), c.as_double);
    }
}

TEST(SqliteValue, TextConversions) {
    EXPECT_EQ(value(2.5).as_string(), "2.500000");
    EXPECT_EQ(value(true).as_string(), "1");
    EXPECT_EQ(value(false).as_string(), "0");
    EXPECT_EQ(value().as_string(), "");
    EXPECT_EQ(value(std::int64_t{-42}).as_string(), "-42");
    EXPECT_EQ(value(std::uint64_t{18446744073709551615u}).as_string(), "18446744073709551615");
    EXPECT_EQ(value(2.5).as_wstring(), u"2.500000");

    // Surrogate pairs both ways; malformed input is refused.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    const std::u16string utf16 = u"a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(value(utf8).as_wstring(), utf16);
    EXPECT_EQ(value(utf16).as_string(), utf8);
    EXPECT_EQ(outcome([] { return value(std::string("\xC3")).as_wstring().size(); }), "range_error:bad conversion");
    EXPECT_EQ(outcome([] { return value(std::string("\xC0\x80")).as_wstring().size(); }), "range_error:bad conversion");
    EXPECT_EQ(outcome([] { return value(std::u16string(1, u'\xD800')).as_string(); }), "range_error:bad conversion");

    // Converting to either text kind gives owned text.
    const std::string backing = "view";
    const value view{std::string_view(backing)};
    EXPECT_EQ(view.convert(value_type::text_view).type(), value_type::text);
    EXPECT_EQ(value(7).convert(value_type::text).text_ref(), "7");
    EXPECT_EQ(value("1").convert(value_type::wide_text).type(), value_type::wide_text);
    EXPECT_EQ(value("3").convert(value_type::uint64), value(std::uint64_t{3}));
    EXPECT_TRUE(value(5).convert(static_cast<value_type>(7)).is_null());
}

TEST(SqliteValue, CopyMoveAndViewOwnership) {
    std::string backing = "borrowed";
    value view{std::string_view(backing)};
    ASSERT_EQ(view.type(), value_type::text_view);

    value copy(view);
    EXPECT_EQ(copy.type(), value_type::text);
    backing[0] = 'X';  // the copy owns its bytes, the view does not
    EXPECT_EQ(copy.text_ref(), "borrowed");
    EXPECT_EQ(view.as_string(), "Xorrowed");

    value moved(std::move(view));
    EXPECT_EQ(moved.type(), value_type::text_view);
    EXPECT_TRUE(view.is_null());  // NOLINT(bugprone-use-after-move)

    // Copy assignment into text keeps the buffer when it is large enough.
    value target(std::string(64, 'a'));
    const char* buffer = target.text_ref().data();
    const value short_text("short");
    target = short_text;
    EXPECT_EQ(target.text_ref(), "short");
    target = copy;
    EXPECT_EQ(target.text_ref().data(), buffer);
    EXPECT_EQ(target.text_ref(), "borrowed");

    // Assigning a view of the target's own text to it.
    const value own_view(std::string_view(target.text_ref()).substr(1, 3));
    target = own_view;
    EXPECT_EQ(target.text_ref(), "orr");

    value self(std::u16string(u"wide"));
    const value& alias = self;
    self = alias;
    EXPECT_EQ(self.wide_ref(), u"wide");
    value other(1.5);
    other = std::move(self);
    EXPECT_EQ(other.wide_ref(), u"wide");
    EXPECT_TRUE(self.is_null());  // NOLINT(bugprone-use-after-move)
    other.reset();
    EXPECT_TRUE(other.is_null());
}

TEST(SqliteValue, Equality) {
    const std::string backing = "abc";
    const std::uint64_t max_u = std::numeric_limits<std::uint64_t>::max();
    const std::int64_t two53p1 = (std::int64_t{1} << 53) + 1;
    const struct {
        const char* label;
        value a, b;
        bool equal;
    } cases[] = {
        {"text and view", value("abc"), value(std::string_view(backing)), true},
        {"empty texts", value(std::string()), value(std::string_view()), true},
        {"text differs", value("abc"), value("abd"), false},
        {"text with NUL", value(std::string("a\0b", 3)), value(std::string("a\0c", 3)), false},
        {"text vs wide", value("abc"), value(u"abc"), false},
        {"wide", value(u"abc"), value(u"abc"), true},
        {"int -1 vs uint max", value(std::int64_t{-1}), value(max_u), false},
        {"uint max vs int -1", value(max_u), value(std::int64_t{-1}), false},
        {"int 5 vs uint 5", value(5), value(5u), true},
        {"int 5 vs real 5", value(5), value(5.0), true},
        {"2^53+1 vs real 2^53", value(two53p1), value(9007199254740992.0), true},
        {"bool 1 vs int 1", value(true), value(1), false},
        {"NaN", value(std::nan("")), value(std::nan("")), false},
        {"0.0 vs -0.0", value(0.0), value(-0.0), true},
        {"null vs null", value(), value(), true},
        {"null vs 0", value(), value(0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.label;
        EXPECT_EQ(c.b == c.a, c.equal) << c.label << " (swapped)";
    }
}

}  // namespace
