#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::utils {

// Streaming Base64 encoder (standard alphabet, '=' padding, no line breaks).
// Feed any number of update() calls, then finish() once and take `output`.
class base64_encoder {
public:
    void reserve(std::size_t n);
    void update(const void* data, std::size_t n);
    void finish();

    std::string output;
    unsigned pending = 0;             // 0 to 2 bytes waiting for a complete group
    std::uint16_t pending_bytes = 0;  // those bytes in input order, first in the high byte
};

// Streaming Base64 decoder. Characters outside the alphabet decode as zero bits;
// finish() throws std::runtime_error "not enough data" unless the text holds a
// positive multiple of four characters.
class base64_decoder {
public:
    void update(const char* data, std::size_t n);
    void finish();

    std::string output;
    unsigned count = 0;  // characters in the open group
    unsigned char group[4] = {};
};

std::string base64_encode(const void* data, std::size_t n);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::string base64_decode(const char* text, std::size_t n);
inline std::string base64_decode(std::string_view text) { return base64_decode(text.data(), text.size()); }

// Base64 without the trailing '=' characters (the form used inside PHC strings).
std::string base64_encode_unpadded(const void* data, std::size_t n);
inline std::string base64_encode_unpadded(std::string_view bytes) {
    return base64_encode_unpadded(bytes.data(), bytes.size());
}

// Which two characters stand for the values 62 and 63: "+/" or the URL-safe "-_".
enum class base64_alphabet { standard, url };

// Strict Base64 without padding: only characters of the chosen alphabet, no '=', and no stray bits in the
// last character. Returns false for anything else. Replaces the contents of `out`.
bool base64_decode_strict(std::string_view text, base64_alphabet alphabet, std::string& out);

}  // namespace lumo::utils
