#include "conv_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lumo::iosdk::v2::detail {
namespace conv LUMO_IOSDK_CONV_INTERNAL {
namespace {

// Bit layout of the two IEEE formats, so NaN texts are derived from the
// bits themselves rather than from whatever the C library prints.
template <class F>
struct ieee;

template <>
struct ieee<double> {
    using bits = std::uint64_t;
    static constexpr bits sign = bits{1} << 63;
    static constexpr bits exponent = bits{0x7FF} << 52;
    static constexpr bits quiet = bits{1} << 51;
    static constexpr bits mantissa = (bits{1} << 52) - 1;
};

template <>
struct ieee<float> {
    using bits = std::uint32_t;
    static constexpr bits sign = bits{1} << 31;
    static constexpr bits exponent = bits{0xFF} << 23;
    static constexpr bits quiet = bits{1} << 22;
    static constexpr bits mantissa = (bits{1} << 23) - 1;
};

std::size_t put(char* buffer, std::size_t at, std::string_view text) noexcept {
    std::memcpy(buffer + at, text.data(), text.size());
    return at + text.size();
}

template <class F>
std::size_t format_impl(F value, char* buffer) noexcept {
    using L = ieee<F>;
    auto const b = std::bit_cast<typename L::bits>(value);
    if ((b & L::exponent) == L::exponent) {
        std::size_t n = (b & L::sign) ? put(buffer, 0, "-") : 0;
        auto const m = b & L::mantissa;
        if (m == 0) return put(buffer, n, "inf");
        if ((m & L::quiet) == 0) return put(buffer, n, "nan(snan)");
        // The processor's default NaN: negative, quiet, no payload.
        if (m == L::quiet && (b & L::sign)) return put(buffer, n, "nan(ind)");
        return put(buffer, n, "nan");
    }
    // Plain to_chars yields the shortest round-trip digits and picks fixed
    // notation unless scientific is strictly shorter, with a two-digit
    // minimum exponent, which is exactly the form we promise.
    auto const r = std::to_chars(buffer, buffer + number_buffer_size, value);
    return static_cast<std::size_t>(r.ptr - buffer);
}

bool equals_nocase(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_nan_tag_char(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

template <class F>
bool parse_impl(std::string_view text, F& out) noexcept {
    using L = ieee<F>;
    using B = typename L::bits;
    if (text.empty()) return false;
    bool const negative = text.front() == '-';
    std::string_view body = negative ? text.substr(1) : text;
    if (body.empty()) return false;

    char const first = body.front();
    if (first == 'i' || first == 'I') {
        if (!equals_nocase(body, "inf") && !equals_nocase(body, "infinity")) return false;
        out = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
        return true;
    }
    if (first == 'n' || first == 'N') {
        if (body.size() < 3 || !equals_nocase(body.substr(0, 3), "nan")) return false;
        std::string_view tag;
        if (body.size() > 3) {
            if (body[3] != '(' || body.back() != ')') return false;
            tag = body.substr(4, body.size() - 5);
            for (char c : tag)
                if (!is_nan_tag_char(c)) return false;
        }
        B bits;
        if (equals_nocase(tag, "ind")) {
            bits = L::sign | L::exponent | L::quiet;  // default NaN whatever the sign
        } else if (equals_nocase(tag, "snan")) {
            bits = (negative ? L::sign : B{0}) | L::exponent | B{1};
        } else {
            bits = (negative ? L::sign : B{0}) | L::exponent | L::quiet;
        }
        out = std::bit_cast<F>(bits);
        return true;
    }
    // Only a decimal significand may follow: from_chars would otherwise also
    // take its own NaN and infinity spellings.
    if (!(first == '.' || (first >= '0' && first <= '9'))) return false;

    F value{};
    auto const r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Out of range covers both overflow and a non-zero value that rounds to zero.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return false;
    out = value;
    return true;
}

}  // namespace

std::size_t format_floating(double value, char* buffer) noexcept { return format_impl(value, buffer); }
std::size_t format_floating(float value, char* buffer) noexcept { return format_impl(value, buffer); }

bool parse_floating(std::string_view text, double& out) noexcept { return parse_impl(text, out); }
bool parse_floating(std::string_view text, float& out) noexcept { return parse_impl(text, out); }

bool parse_unsigned_text(std::string_view text, std::uint64_t max_value, std::uint64_t& out) noexcept {
    if (text.empty()) return false;
    std::uint64_t acc = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (acc > (max_value - digit) / 10) return false;
        acc = acc * 10 + digit;
    }
    out = acc;
    return true;
}

bool parse_signed_text(std::string_view text, std::int64_t min_value, std::int64_t max_value,
                       std::int64_t& out) noexcept {
    if (!text.empty() && text.front() == '-') {
        // The magnitude of the minimum is one beyond the maximum: accumulate unsigned.
        std::uint64_t const limit = std::uint64_t{0} - static_cast<std::uint64_t>(min_value);
        std::uint64_t magnitude = 0;
        if (!parse_unsigned_text(text.substr(1), limit, magnitude)) return false;
        out = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
        return true;
    }
    std::uint64_t value = 0;
    if (!parse_unsigned_text(text, static_cast<std::uint64_t>(max_value), value)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

}  // namespace LUMO_IOSDK_CONV_INTERNAL
}  // namespace lumo::iosdk::v2::detail
