#pragma once

// 128-bit identifiers: two unsigned 64-bit words, the high word first. Passed by value between modules, so
// the layout is part of the interface.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

class LUMO_IOSDK_API guid {
public:
    constexpr guid() noexcept = default;
    constexpr guid(std::uint64_t high, std::uint64_t low) noexcept : high_(high), low_(low) {}

    // Random, version 4. Raises lumo::openssl_error when the random generator fails.
    static guid make_random();
    // Name-based, version 5; stable across versions. Raises lumo::openssl_error when hashing fails.
    static guid make_named(const void* data, unsigned long long size, const guid& name_space);
    // From the 16-byte form whose first three groups and the fourth group are little-endian.
    static guid from_bytes(const unsigned char (&bytes)[16]) noexcept;
    static guid from_bytes(const std::array<unsigned char, 16>& bytes) noexcept;
    // The 36-character form, optionally framed by any two characters; the invalid guid otherwise.
    static guid from_string(utility::string_view text) noexcept;
    // Any text holding exactly 32 hexadecimal digits among other characters; the invalid guid otherwise.
    static guid from_string_fuzzy(utility::string_view text) noexcept;
    // 36 lowercase hexadecimal characters in five groups.
    utility::string str() const;

    // All bits set: what the parsers return for a rejected text.
    static constexpr guid invalid() noexcept { return guid(~std::uint64_t{0}, ~std::uint64_t{0}); }
    constexpr bool is_invalid() const noexcept { return high_ == ~std::uint64_t{0} && low_ == ~std::uint64_t{0}; }

    constexpr std::uint64_t high() const noexcept { return high_; }
    constexpr std::uint64_t low() const noexcept { return low_; }

    friend constexpr bool operator==(const guid& a, const guid& b) noexcept = default;
    friend constexpr auto operator<=>(const guid& a, const guid& b) noexcept = default;

private:
    std::uint64_t high_ = 0;
    std::uint64_t low_ = 0;
};

static_assert(sizeof(guid) == 16);

}  // namespace lumo::iosdk::v2

template <>
struct std::hash<lumo::iosdk::v2::guid> {
    std::size_t operator()(const lumo::iosdk::v2::guid& g) const noexcept {
        return std::hash<std::uint64_t>{}(g.high() ^ (g.low() * 0x9E3779B97F4A7C15ull));
    }
};
