#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <lumo/utils/time/iso8601.hpp>

namespace {

constexpr std::int64_t tick = 10000000;  // 100 ns ticks per second

std::int64_t ticks(const std::string& text) {
    return lumo::utils::parse_iso8601(text.data(), text.size()).time_since_epoch().count();
}

TEST(Iso8601, ValidTexts) {
    const std::int64_t may17_0630 = 1715927400;  // 2024-05-17T06:30:00Z
    const struct {
        const char* text;
        std::int64_t ticks;
    } rows[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01 00:00:00", 0},
        {"2024-05-17T08:30:00.250+02:00", may17_0630 * tick + 2500000},
        {"2024-05-17T08:30:00-01:30", (may17_0630 + 3 * 3600 + 1800) * tick},  // 10:00Z
        {"2024-05-17T06:30:00Z", may17_0630 * tick},
        {"1970-01-01T00:00:00.12345678", 1234567},
        {"1970-01-01T00:00:00.25", 2500000},
        {"2024-5-17T6:30:0", may17_0630 * tick},
        {"2023-02-29T00:00:00Z", 1677628800 * tick},  // rolls over to March 1
        {"2023-03-01T00:00:00Z", 1677628800 * tick},
        {"2023-13-01T00:00:00Z", 1704067200 * tick},  // month 13: January 2024
        {"2024-01-00T24:00:60", (1704067200 - 86400 + 86400 + 60) * tick},
        {"3000-12-31T23:59:59Z", 32535215999 * tick},
        {"3001-01-01T00:00:00Z", -1 * tick},  // beyond the calendar conversion
        {"1969-12-31T23:59:59Z", -1 * tick},
        {"1969-12-31T23:59:59.5Z", -1 * tick + 5000000},
        {"1970-01-01T01:00:00+02:00", -3600 * tick},  // the offset is applied after the conversion
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ticks(r.text), r.ticks);
    }
    const std::string s = "1970-01-01T00:00:01.9Z";
    EXPECT_EQ(lumo::utils::parse_iso8601_seconds(s.data(), s.size()), 1);
}

TEST(Iso8601, ErrorsNameThePlace) {
    const struct {
        const char* text;
        const char* message;
        int code;
    } rows[] = {
        {"", "invalid year", EINVAL},
        {"-", "invalid year", EINVAL},
        {"99999999999-01-01T00:00:00", "invalid year", ERANGE},
        {"2024", "unexpected end of sequence after year", EINVAL},
        {"2024/05/17T08:30:00", "unexpected token after year", EINVAL},
        {"2024-", "invalid month", EINVAL},
        {"2024-05", "unexpected end of sequence after month", EINVAL},
        {"2024-05x17", "unexpected token after month", EINVAL},
        {"2024-05-x", "invalid day", EINVAL},
        {"2024-05-17", "unexpected end of sequence after day", EINVAL},
        {"2024-05-17t08:30:00", "unexpected token after day", EINVAL},
        {"2024-05-17T", "invalid hour", EINVAL},
        {"2024-05-17T08", "unexpected end of sequence after hour", EINVAL},
        {"2024-05-17T08-30", "unexpected token after hour", EINVAL},
        {"2024-05-17T08:", "invalid minutes", EINVAL},
        {"2024-05-17T08:30", "unexpected end of sequence after minutes", EINVAL},
        {"2024-05-17T08:30.00", "unexpected token after minutes", EINVAL},
        {"2024-05-17T08:30:", "invalid seconds after seconds", EINVAL},
        {"2024-05-17T08:30:99999999999", "invalid seconds after seconds", ERANGE},
        {"1970-01-01T00:00:00.", "invalid milliseconds", EINVAL},
        {"1970-01-01T00:00:00.Z", "invalid milliseconds", EINVAL},
        {"2024-05-17T08:30:00+02", "unexpected end of sequence in timezone offset", EINVAL},
        {"2024-05-17T08:30:00+0200", "unexpected end of sequence in timezone offset", EINVAL},
        {"2024-05-17T08:30:00+02:", "invalid offset", EINVAL},
        {"2024-05-17T08:30:00+", "invalid offset", EINVAL},
        {"2024-05-17T08:30:00+02-00", "unexpected token in timezone offset", EINVAL},
        {"2024-05-17T08:30:00z", "expected end of input", EINVAL},
        {"2024-05-17T08:30:00Z ", "expected end of input", EINVAL},
        {"2024-05-17T08:30:00+02:00x", "expected end of input", EINVAL},
        {"2024-05-17T08:30:00 ", "expected end of input", EINVAL},
        // An offset this large cannot be expressed in ticks; it is refused instead of overflowing.
        {"2024-05-17T08:30:00+2147483647:00", "invalid offset", ERANGE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        try {
            (void)ticks(r.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().category(), std::generic_category());
            EXPECT_EQ(e.code().value(), r.code);
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(r.message).size()), r.message);
        }
    }
}

}  // namespace
