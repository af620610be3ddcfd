#pragma once

// Strict conversions of an io_value to plain types. The library exports one detail::get_as per target; they
// report through an io_error and never throw. The throwing get_as below is compiled into each module.

#include <cstdint>
#include <type_traits>
#include <utility>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {
namespace detail {

// Only the targets declared below exist.
template <class T>
T get_as(const io_value& value, io_error& error) = delete;

template <>
LUMO_IOSDK_API bool get_as<bool>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API char get_as<char>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API signed char get_as<signed char>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API unsigned char get_as<unsigned char>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API short get_as<short>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API unsigned short get_as<unsigned short>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API int get_as<int>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API unsigned int get_as<unsigned int>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API io_long get_as<io_long>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API io_ulong get_as<io_ulong>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API long long get_as<long long>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API unsigned long long get_as<unsigned long long>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API float get_as<float>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API double get_as<double>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API long double get_as<long double>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::string get_as<utility::string>(const io_value&, io_error&);

template <>
LUMO_IOSDK_API utility::array<bool> get_as<utility::array<bool>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<char> get_as<utility::array<char>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<signed char> get_as<utility::array<signed char>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<unsigned char> get_as<utility::array<unsigned char>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<short> get_as<utility::array<short>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<unsigned short> get_as<utility::array<unsigned short>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<int> get_as<utility::array<int>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<unsigned int> get_as<utility::array<unsigned int>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<io_long> get_as<utility::array<io_long>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<io_ulong> get_as<utility::array<io_ulong>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<long long> get_as<utility::array<long long>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<unsigned long long> get_as<utility::array<unsigned long long>>(const io_value&,
                                                                                             io_error&);
template <>
LUMO_IOSDK_API utility::array<float> get_as<utility::array<float>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<double> get_as<utility::array<double>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<long double> get_as<utility::array<long double>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<utility::string> get_as<utility::array<utility::string>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<io_value> get_as<utility::array<io_value>>(const io_value&, io_error&);

// Built-in long and unsigned long (std::int64_t and std::uint64_t here) follow the 64-bit rules; the 32-bit
// alternatives are io_long and io_ulong.
template <>
inline long get_as<long>(const io_value& value, io_error& error) {
    return static_cast<long>(get_as<long long>(value, error));
}
template <>
inline unsigned long get_as<unsigned long>(const io_value& value, io_error& error) {
    return static_cast<unsigned long>(get_as<unsigned long long>(value, error));
}
template <>
LUMO_IOSDK_API utility::array<long> get_as<utility::array<long>>(const io_value&, io_error&);
template <>
LUMO_IOSDK_API utility::array<unsigned long> get_as<utility::array<unsigned long>>(const io_value&, io_error&);

// Built-in long and unsigned long are 64-bit here and read through the 64-bit exports.
template <class T>
struct get_as_target {
    using type = T;
};
template <>
struct get_as_target<long> {
    using type = long long;
};
template <>
struct get_as_target<unsigned long> {
    using type = unsigned long long;
};

}  // namespace detail

// Throwing form: raises io_exception carrying the error (diagnostics included) when the conversion fails.
template <class T>
T get_as(const io_value& value) {
    using target = typename detail::get_as_target<T>::type;
    io_error error;
    target result = detail::get_as<target>(value, error);
    if (error.code() != 0) throw io_exception(std::move(error));
    if constexpr (std::is_same_v<target, T>) {
        return result;
    } else {
        return static_cast<T>(result);
    }
}

}  // namespace lumo::iosdk::v2
