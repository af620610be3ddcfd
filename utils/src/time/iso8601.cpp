#include <lumo/utils/time/iso8601.hpp>

#include <charconv>
#include <system_error>

namespace lumo::utils {

namespace {

[[noreturn]] void fail(const char* message, std::errc code = std::errc::invalid_argument) {
    throw std::system_error(std::make_error_code(code), message);
}

class cursor {
public:
    cursor(const char* text, std::size_t length) : p_(text), end_(text + length) {}

    bool at_end() const noexcept { return p_ == end_; }
    char peek() const noexcept { return *p_; }
    void skip() noexcept { ++p_; }

    // An optional minus sign and as many digits as follow, as a 32-bit number.
    std::int32_t number(const char* message) {
        std::int32_t value = 0;
        const auto [next, ec] = std::from_chars(p_, end_, value);
        if (ec == std::errc::result_out_of_range) fail(message, std::errc::result_out_of_range);
        if (ec != std::errc{}) fail(message);
        p_ = next;
        return value;
    }

    // The separator after a field: end of input and a wrong character have their own messages.
    void expect(char wanted, const char* end_message, const char* token_message) {
        if (at_end()) fail(end_message);
        if (peek() != wanted) fail(token_message);
        skip();
    }

private:
    const char* p_;
    const char* end_;
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1 to 12).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// 3000-12-31T23:59:59Z, the last second the calendar conversion represents.
constexpr std::int64_t last_representable_second = days_from_civil(3001, 1, 1) * 86400 - 1;

// UTC calendar conversion that rolls fields over instead of refusing them; -1 outside 1970..3000.
std::int64_t utc_seconds(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minutes, std::int32_t seconds) noexcept {
    const std::int64_t month0 = static_cast<std::int64_t>(month) - 1;
    const std::int64_t y = static_cast<std::int64_t>(year) + floor_div(month0, 12);
    const std::int64_t m = month0 - floor_div(month0, 12) * 12 + 1;
    const std::int64_t days = days_from_civil(y, m, 1) + (static_cast<std::int64_t>(day) - 1);
    const std::int64_t result =
        days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minutes) * 60 + seconds;
    if (result < 0 || result > last_representable_second) return -1;
    return result;
}

}  // namespace

iso8601_time_point parse_iso8601(const char* text, std::size_t length) {
    cursor in(text, length);

    const auto year = in.number("invalid year");
    in.expect('-', "unexpected end of sequence after year", "unexpected token after year");
    const auto month = in.number("invalid month");
    in.expect('-', "unexpected end of sequence after month", "unexpected token after month");
    const auto day = in.number("invalid day");
    if (in.at_end()) fail("unexpected end of sequence after day");
    if (in.peek() != 'T' && in.peek() != ' ') fail("unexpected token after day");
    in.skip();
    const auto hour = in.number("invalid hour");
    in.expect(':', "unexpected end of sequence after hour", "unexpected token after hour");
    const auto minutes = in.number("invalid minutes");
    in.expect(':', "unexpected end of sequence after minutes", "unexpected token after minutes");
    const auto seconds = in.number("invalid seconds after seconds");

    std::int64_t fraction = 0;
    if (!in.at_end() && in.peek() == '.') {
        in.skip();
        if (in.at_end() || in.peek() < '0' || in.peek() > '9') fail("invalid milliseconds");
        std::int64_t scale = 1000000;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            fraction += (in.peek() - '0') * scale;  // digits past the seventh add 0
            scale /= 10;
            in.skip();
        }
    }

    std::int64_t zone_adjustment = 0;
    if (!in.at_end()) {
        const char c = in.peek();
        if (c == '+' || c == '-') {
            in.skip();
            const std::int64_t hours = in.number("invalid offset");
            if (in.at_end()) fail("unexpected end of sequence in timezone offset");
            if (in.peek() != ':') fail("unexpected token in timezone offset");
            in.skip();
            const std::int64_t mins = in.number("invalid offset");
            const std::int64_t offset = hours * 3600 + mins * 60;
            zone_adjustment = c == '+' ? -offset : offset;
        } else if (c == 'Z') {
            in.skip();
        }
    }
    if (!in.at_end()) fail("expected end of input");

    const std::int64_t base = utc_seconds(year, month, day, hour, minutes, seconds);
    // Offsets are not range-checked, so an absurd one could overflow the tick count: refuse it instead.
    std::int64_t ticks = 0;
    if (__builtin_add_overflow(base, zone_adjustment, &ticks) || __builtin_mul_overflow(ticks, 10000000, &ticks) ||
        __builtin_add_overflow(ticks, fraction, &ticks))
        fail("invalid offset", std::errc::result_out_of_range);
    return iso8601_time_point(iso8601_ticks(ticks));
}

std::int64_t parse_iso8601_seconds(const char* text, std::size_t length) {
    return parse_iso8601(text, length).time_since_epoch().count() / 10000000;
}

}  // namespace lumo::utils
