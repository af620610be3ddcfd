// The element rules shared by the scalar and array conversions, the
// convertibility test and the printable form. Internal to the library.
//
// A rule converts one source of any alternative (or one array element) to a
// canonical target and answers with an io_errc instead of throwing, so the
// same code serves converts_to (which must not fail or allocate) and the
// exported frames. Only the text target allocates and may throw.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <lumo/iosdk/v2/io_value.hpp>

#include "conv_text.hpp"

namespace lumo::iosdk::v2::detail {
namespace conv LUMO_IOSDK_CONV_INTERNAL {

// Largest integer magnitudes that the floating types are trusted to carry.
inline constexpr std::int64_t float_integer_bound = 16777215;           // 2^24 - 1
inline constexpr std::int64_t double_integer_bound = 9007199254740991;  // 2^53 - 1

template <class T>
struct array_traits : std::false_type {};
template <class E>
struct array_traits<utility::array<E>> : std::true_type {
    using element = E;
};
template <class T>
inline constexpr bool is_array_v = array_traits<T>::value;

// The canonical integer targets.
template <class T>
inline constexpr bool is_integer_target_v =
    std::is_same_v<T, signed char> || std::is_same_v<T, short> || std::is_same_v<T, int> ||
    std::is_same_v<T, long long> || std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>;

// Integer sources: the canonical integers plus the 32-bit long carriers and
// char (char is a signed 8-bit number, never a character).
template <class S>
inline constexpr bool is_integer_source_v =
    is_integer_target_v<S> || std::is_same_v<S, io_long> || std::is_same_v<S, io_ulong> || std::is_same_v<S, char>;

// The plain number an integer source stands for.
template <class S>
constexpr auto integer_value(S v) noexcept {
    if constexpr (std::is_same_v<S, io_long>) {
        return static_cast<std::int32_t>(v.value);
    } else if constexpr (std::is_same_v<S, io_ulong>) {
        return static_cast<std::uint32_t>(v.value);
    } else if constexpr (std::is_same_v<S, char>) {
        return static_cast<signed char>(v);
    } else {
        return v;
    }
}

// Canonical targets: every exported target maps onto one of these. Built-in
// long and unsigned long take the 64-bit rules, as the exported get_as does.
template <class T>
struct canonical {
    using type = typename get_as_target<T>::type;
};
template <>
struct canonical<char> {
    using type = signed char;
};
template <>
struct canonical<io_long> {
    using type = int;
};
template <>
struct canonical<io_ulong> {
    using type = unsigned int;
};
template <>
struct canonical<long double> {
    using type = double;
};
template <class T>
using canonical_t = typename canonical<T>::type;
static_assert(std::is_same_v<canonical_t<long>, long long> &&
              std::is_same_v<canonical_t<unsigned long>, unsigned long long>);

inline constexpr io_errc ok = io_errc::success;
inline constexpr io_errc incompatible = io_errc::incompatible_type;
inline constexpr io_errc too_large = io_errc::value_too_large;

// A floating value read as an integer of T: integral, within the bound the
// floating type is trusted for, and inside T.
template <class T, class F>
io_errc integral_floating(F v, std::int64_t bound, T& out) noexcept {
    if (!(std::fabs(v) <= static_cast<F>(bound))) return too_large;  // NaN fails here too
    if (std::trunc(v) != v) return too_large;
    auto const whole = static_cast<std::int64_t>(v);  // -0.0 becomes 0
    if (!std::in_range<T>(whole)) return too_large;
    out = static_cast<T>(whole);
    return ok;
}

// A number read from text; the empty text reads as zero.
template <class T>
io_errc number_text(std::string_view text, T& out) noexcept {
    if (text.empty()) {
        out = 0;
        return ok;
    }
    if constexpr (std::is_floating_point_v<T>) {
        return parse_floating(text, out) ? ok : incompatible;
    } else if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        if (!parse_signed_text(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
            return incompatible;
        out = static_cast<T>(v);
        return ok;
    } else {
        std::uint64_t v = 0;
        if (!parse_unsigned_text(text, std::numeric_limits<T>::max(), v)) return incompatible;
        out = static_cast<T>(v);
        return ok;
    }
}

// False only for a whole text that reads as a zero number.
inline bool text_truth(std::string_view text) noexcept {
    if (text.empty()) return false;
    double v = 0;
    return !(parse_floating(text, v) && v == 0);
}

template <class T, class S>
io_errc convert(const S& s, T& out);

// A value element (or a single value) by the rule of its own alternative.
template <class T>
io_errc convert_value(const io_value& v, T& out) {
    return v.visit([&out](const auto& alternative) -> io_errc { return convert<T>(alternative, out); });
}

// The rule for one source of type S to the canonical target T.
template <class T, class S>
io_errc convert(const S& s, T& out) {
    if constexpr (std::is_same_v<S, io_value>) {
        return convert_value<T>(s, out);
    } else if constexpr (std::is_same_v<S, std::monostate>) {
        out = T{};
        return ok;
    } else if constexpr (std::is_same_v<T, bool>) {
        if constexpr (std::is_same_v<S, bool>) {
            out = s;
        } else if constexpr (is_integer_source_v<S>) {
            out = integer_value(s) != 0;
        } else if constexpr (std::is_floating_point_v<S>) {
            out = s != 0;  // NaN is true, -0.0 false
        } else if constexpr (std::is_same_v<S, utility::string>) {
            out = text_truth(s.view());
        } else if constexpr (std::is_same_v<S, io_object>) {
            out = true;
        } else {
            static_assert(is_array_v<S>);
            out = s.size() != 0;  // the elements are not looked at
        }
        return ok;
    } else if constexpr (std::is_same_v<T, utility::string>) {
        char buffer[number_buffer_size];
        std::size_t n = 0;
        if constexpr (std::is_same_v<S, bool>) {
            out = utility::string_view(s ? "true" : "false");
            return ok;
        } else if constexpr (is_integer_source_v<S>) {
            n = format_integer(integer_value(s), buffer);
        } else if constexpr (std::is_floating_point_v<S>) {
            n = format_floating(s, buffer);
        } else if constexpr (std::is_same_v<S, utility::string>) {
            out = s;
            return ok;
        } else {
            return incompatible;  // objects and arrays have no text
        }
        out.assign(buffer, n);
        return ok;
    } else if constexpr (std::is_same_v<S, bool>) {
        return too_large;  // a boolean never becomes a number
    } else if constexpr (std::is_same_v<S, io_object> || is_array_v<S>) {
        return incompatible;
    } else if constexpr (is_integer_target_v<T>) {
        if constexpr (is_integer_source_v<S>) {
            auto const v = integer_value(s);
            if (!std::in_range<T>(v)) return too_large;
            out = static_cast<T>(v);
            return ok;
        } else if constexpr (std::is_same_v<S, float>) {
            return integral_floating(s, float_integer_bound, out);
        } else if constexpr (std::is_same_v<S, double>) {
            return integral_floating(s, double_integer_bound, out);
        } else {
            static_assert(std::is_same_v<S, utility::string>);
            return number_text(s.view(), out);
        }
    } else {
        static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
        constexpr std::int64_t bound = std::is_same_v<T, float> ? float_integer_bound : double_integer_bound;
        if constexpr (is_integer_source_v<S>) {
            auto const v = integer_value(s);
            if (!(std::cmp_greater_equal(v, -bound) && std::cmp_less_equal(v, bound))) return too_large;
            out = static_cast<T>(v);
            return ok;
        } else if constexpr (std::is_same_v<S, float>) {
            out = s;  // exact widening, NaN and the infinities included
            return ok;
        } else if constexpr (std::is_same_v<S, double>) {
            if constexpr (std::is_same_v<T, double>) {
                out = s;
            } else {
                if (!(std::fabs(s) <= static_cast<double>(std::numeric_limits<float>::max()))) return too_large;
                out = static_cast<float>(s);  // nearest, ties to even
            }
            return ok;
        } else {
            static_assert(std::is_same_v<S, utility::string>);
            return number_text(s.view(), out);
        }
    }
}

// The convertibility test of one source for the canonical scalar target T:
// the condition under which convert succeeds, except that an empty value
// never converts. Never allocates: the text target is decided by kind.
template <class T, class S>
bool passes(const S& s) noexcept {
    if constexpr (std::is_same_v<S, io_value>) {
        if (s.index() >= io_value::alternative_count) return false;
        return s.visit([](const auto& alternative) noexcept { return passes<T>(alternative); });
    } else if constexpr (std::is_same_v<S, std::monostate>) {
        return false;
    } else if constexpr (std::is_same_v<T, utility::string>) {
        return !(std::is_same_v<S, io_object> || is_array_v<S>);
    } else {
        T ignored{};
        return convert<T>(s, ignored) == ok;
    }
}

// Elements of S copied bytewise to T keep their value: same width and signedness.
template <class T, class S>
inline constexpr bool same_representation_v =
    std::is_same_v<T, S> ||
    ((std::is_same_v<T, char> || std::is_same_v<T, signed char>)&&(std::is_same_v<S, char> ||
                                                                   std::is_same_v<S, signed char>)) ||
    ((std::is_same_v<T, int> || std::is_same_v<T, io_long>)&&(std::is_same_v<S, int> || std::is_same_v<S, io_long>)) ||
    ((std::is_same_v<T, unsigned int> || std::is_same_v<T, io_ulong>)&&(std::is_same_v<S, unsigned int> ||
                                                                        std::is_same_v<S, io_ulong>)) ||
    (sizeof(long) == sizeof(long long) && std::is_same_v<T, long> && std::is_same_v<S, long long>) ||
    (sizeof(long) == sizeof(long long) && std::is_same_v<T, unsigned long> && std::is_same_v<S, unsigned long long>);

}  // namespace LUMO_IOSDK_CONV_INTERNAL
}  // namespace lumo::iosdk::v2::detail
