#pragma once

// Type plumbing shared by the function families: the value types a function may serve, exact reads and writes
// of such values, and wrap-free arithmetic for the integer types.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::kivo::simulation_detail {

namespace v2 = iosdk::v2;

template <class T>
constexpr v2::io_data_type::basic_types basic_type_of() noexcept {
    if constexpr (std::is_same_v<T, bool>) return v2::io_data_type::boolean;
    if constexpr (std::is_same_v<T, std::uint8_t>) return v2::io_data_type::u8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return v2::io_data_type::u16;
    if constexpr (std::is_same_v<T, std::uint32_t>) return v2::io_data_type::u32;
    if constexpr (std::is_same_v<T, std::uint64_t>) return v2::io_data_type::u64;
    if constexpr (std::is_same_v<T, std::int8_t>) return v2::io_data_type::i8;
    if constexpr (std::is_same_v<T, std::int16_t>) return v2::io_data_type::i16;
    if constexpr (std::is_same_v<T, std::int32_t>) return v2::io_data_type::i32;
    if constexpr (std::is_same_v<T, std::int64_t>) return v2::io_data_type::i64;
    if constexpr (std::is_same_v<T, float>) return v2::io_data_type::float_;
    if constexpr (std::is_same_v<T, double>) return v2::io_data_type::double_;
}

template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
v2::io_data_type data_type_of() noexcept {
    v2::io_data_type t;
    t.type = basic_type_of<T>();
    return t;
}

// A scalar of exactly T's basic type.
template <class T>
bool holds_type(const v2::io_value& v) noexcept {
    const v2::io_data_type& t = v.type();
    return t.type == basic_type_of<T>() && t.array_type == v2::io_data_type::scalar && !v.empty();
}

// A value of type T (the SDK's constructors pick the alternative of each fixed-width type).
template <class T>
v2::io_value make(T v) noexcept {
    if constexpr (std::is_same_v<T, std::int64_t>)
        return v2::io_value(static_cast<long long>(v));
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return v2::io_value(static_cast<unsigned long long>(v));
    else
        return v2::io_value(v);
}

template <std::size_t I>
int store_alternative(v2::io_value& current, const v2::io_value& next) noexcept {
    auto& held = current.get_unchecked<I>();
    const auto& offered = next.get_unchecked<I>();
    if (held == offered) return 0;
    held = offered;
    return 1;
}

// The common case of a step, a scalar replaced by a scalar of the same alternative, compared and stored without
// the library's generic paths: 1 stored, 0 equal, -1 not such a pair.
inline int store_same_scalar(v2::io_value& current, const v2::io_value& next) noexcept {
    if (current.index() != next.index() || !(current.type() == next.type())) return -1;
    switch (current.index()) {
        case 1:
            return store_alternative<1>(current, next);
        case 2:
            return store_alternative<2>(current, next);
        case 3:
            return store_alternative<3>(current, next);
        case 4:
            return store_alternative<4>(current, next);
        case 6:
            return store_alternative<6>(current, next);
        case 7:
            return store_alternative<7>(current, next);
        case 8:
            return store_alternative<8>(current, next);
        case 9:
            return store_alternative<9>(current, next);
        case 11:
            return store_alternative<11>(current, next);
        case 12:
            return store_alternative<12>(current, next);
        case 13:
            return store_alternative<13>(current, next);
        default:
            return -1;
    }
}

// The alternative `make<T>` stores a T in.
template <class T>
using stored_t = std::conditional_t<std::is_same_v<T, std::int64_t>, long long,
                                    std::conditional_t<std::is_same_v<T, std::uint64_t>, unsigned long long, T>>;

// The stored T of a value that `make<T>` could have built (same alternative, same declared type); null otherwise.
template <class T>
stored_t<T>* made_scalar(v2::io_value& v) noexcept {
    static const v2::io_data_type made = make<T>(T{}).type();
    auto* held = v.get_if<stored_t<T>>();
    return held != nullptr && v.type() == made ? held : nullptr;
}

// The content of a value already known to be of type T (or empty, read as 0).
template <class T>
T content(const v2::io_value& v) {
    return v2::get_as<T>(v);
}

// Unsigned type of T's width; floating types stay as they are.
template <class T>
struct unsigned_of_impl {
    using type = T;
};
template <class T>
requires std::is_integral_v<T>
struct unsigned_of_impl<T> {
    using type = std::make_unsigned_t<T>;
};
template <class T>
using unsigned_of = typename unsigned_of_impl<T>::type;

// A double truncated toward zero into T, saturating at T's range (NaN gives 0): never undefined.
template <class T>
T truncate_to(double y) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(y);
    } else {
        if (std::isnan(y)) return 0;
        // The first power of two above the largest value (the +1 is absorbed for 64-bit types, 2^63 and 2^64).
        const double top = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (y >= top) return std::numeric_limits<T>::max();
        if (y <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(y);
    }
}

// Exact wide arithmetic for ramps: every integer type fits in a signed 128-bit number.
template <class T>
using wide_t = std::conditional_t<is_integer_v<T>, __int128, T>;

}  // namespace lumo::kivo::simulation_detail
