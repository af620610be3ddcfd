#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_value.hpp>

namespace conv_test {

namespace sdk = lumo::iosdk::v2;

template <class T>
struct outcome {
    T value;
    int code;
};

// Runs the exported conversion and keeps the value and the error code.
template <class T>
outcome<T> convert(const sdk::io_value& v) {
    sdk::io_error error;
    T r = sdk::detail::get_as<T>(v, error);
    return {std::move(r), error.code()};
}

inline std::string text_of(const sdk::utility::string& s) { return std::string(s.view()); }

template <class T>
std::string texts_of(const sdk::utility::array<T>& a) {
    std::string out;
    for (const auto& e : a) {
        if (&e != a.begin()) out += '|';
        if constexpr (std::is_same_v<T, sdk::utility::string>) {
            out += text_of(e);
        } else {
            out += std::to_string(+e);
        }
    }
    return out;
}

inline constexpr int ok = 0;
inline constexpr int not_found = 1;
inline constexpr int incompatible = 3;
inline constexpr int too_large = 4;

inline double default_nan() { return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}); }

}  // namespace conv_test
