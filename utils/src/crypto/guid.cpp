#include <lumo/utils/crypto/guid.hpp>

#include <lumo/utils/openssl/openssl.hpp>

#include <stdexcept>

namespace lumo {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint64_t parse_hex(const char* p, std::size_t digits) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0) throw std::invalid_argument("Invalid GUID");
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
}

void put_hex(char* out, std::uint64_t v, std::size_t digits) {
    static constexpr char digits_lc[] = "0123456789abcdef";
    for (std::size_t i = digits; i-- > 0;) {
        out[i] = digits_lc[v & 15];
        v >>= 4;
    }
}

}  // namespace

guid guid::make_random() {
    guid g;
    g.data1 = openssl::random_value<std::uint32_t>();
    g.data2 = openssl::random_value<std::uint16_t>();
    g.data3 = static_cast<std::uint16_t>((openssl::random_value<std::uint16_t>() & 0x0FFF) | 0x4000);
    g.data4[0] = static_cast<std::uint8_t>((openssl::random_value<std::uint8_t>() & 0x3F) | 0x80);
    g.data4[1] = openssl::random_value<std::uint8_t>();
    const std::uint64_t tail = openssl::random_value<std::uint64_t>();
    for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(tail >> (8 * (5 - i)));
    return g;
}

guid guid::parse(const char* text, std::size_t length) {
    if (length == 38) {
        ++text;
        length = 36;
    }
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw std::invalid_argument("Invalid GUID");
    guid g;
    g.data1 = static_cast<std::uint32_t>(parse_hex(text, 8));
    g.data2 = static_cast<std::uint16_t>(parse_hex(text + 9, 4));
    g.data3 = static_cast<std::uint16_t>(parse_hex(text + 14, 4));
    g.data4[0] = static_cast<std::uint8_t>(parse_hex(text + 19, 2));
    g.data4[1] = static_cast<std::uint8_t>(parse_hex(text + 21, 2));
    for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(parse_hex(text + 24 + 2 * i, 2));
    return g;
}

std::string guid::to_string() const {
    std::string s(36, '-');
    put_hex(&s[0], data1, 8);
    put_hex(&s[9], data2, 4);
    put_hex(&s[14], data3, 4);
    put_hex(&s[19], data4[0], 2);
    put_hex(&s[21], data4[1], 2);
    for (int i = 0; i < 6; ++i) put_hex(&s[24 + 2 * i], data4[2 + i], 2);
    return s;
}

}  // namespace lumo
