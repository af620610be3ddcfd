// Text forms of numbers shared by the conversions and the printable form.
// Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

// The helpers are shared between the library's own sources only and never exported.
#define LUMO_IOSDK_CONV_INTERNAL __attribute__((visibility("hidden")))

namespace lumo::iosdk::v2::detail {
namespace conv LUMO_IOSDK_CONV_INTERNAL {

// Large enough for every text the formatters below produce
// ("-1.7976931348623157e+308", "-18446744073709551615", "-nan(snan)").
inline constexpr std::size_t number_buffer_size = 48;

// Shortest text that reads back to the same value, fixed notation unless
// scientific notation is strictly shorter; NaNs and infinities in our own
// words ("inf", "nan", "nan(ind)", "nan(snan)"), with '-' for a set sign bit.
std::size_t format_floating(double value, char* buffer) noexcept;
std::size_t format_floating(float value, char* buffer) noexcept;

// Whole-text parse of a decimal, infinity or NaN text. False when the text
// breaks the grammar or its value is beyond the type's finite range or is
// a non-zero value that rounds to zero.
bool parse_floating(std::string_view text, double& out) noexcept;
bool parse_floating(std::string_view text, float& out) noexcept;

// Decimal digits of an integer, '-' only for negative values.
template <class T>
std::size_t format_integer(T value, char* buffer) noexcept {
    static_assert(std::is_integral_v<T>);
    char tmp[24];
    char* end = tmp + sizeof tmp;
    char* p = end;
    using U = std::make_unsigned_t<T>;
    bool negative = false;
    U magnitude;
    if constexpr (std::is_signed_v<T>) {
        negative = value < 0;
        // Negate in the unsigned domain so the minimum value does not overflow.
        magnitude = negative ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    } else {
        magnitude = value;
    }
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude = static_cast<U>(magnitude / 10);
    } while (magnitude != 0);
    std::size_t n = 0;
    if (negative) buffer[n++] = '-';
    while (p != end) buffer[n++] = *p++;
    return n;
}

// Whole-text parse of an optional '-' (signed range only) and one or more
// ASCII digits, nothing else; the value must lie within [min_value, max_value].
// Works on 64-bit accumulators so every target width shares one routine.
bool parse_signed_text(std::string_view text, std::int64_t min_value, std::int64_t max_value,
                       std::int64_t& out) noexcept;
bool parse_unsigned_text(std::string_view text, std::uint64_t max_value, std::uint64_t& out) noexcept;

}  // namespace LUMO_IOSDK_CONV_INTERNAL
}  // namespace lumo::iosdk::v2::detail
