#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

// The server's own 16-byte GUID (device identifiers in discovery and the like).
struct guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    // Random version-4 GUID; throws lumo::openssl_error when the random generator fails.
    static guid make_random();
    // Accepts the 36-character form, or 38 characters with any one character on each side
    // (braces usually). Throws std::invalid_argument "Invalid GUID".
    static guid parse(const char* text, std::size_t length);
    static guid parse(std::string_view text) { return parse(text.data(), text.size()); }

    // 36 characters, lower-case hex, no braces.
    std::string to_string() const;

    friend bool operator==(const guid&, const guid&) = default;
};

}  // namespace lumo
