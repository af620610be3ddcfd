// GUIDs: random and name-based factories, byte and text forms.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_error.hpp>

namespace lumo::iosdk::v2 {
namespace {

using canonical_bytes = std::array<unsigned char, 16>;

// Canonical order: the 128-bit number big-endian, high word first.
canonical_bytes to_canonical(const guid& g) noexcept {
    canonical_bytes c{};
    for (int i = 0; i < 8; ++i) {
        c[i] = static_cast<unsigned char>(g.high() >> (56 - 8 * i));
        c[8 + i] = static_cast<unsigned char>(g.low() >> (56 - 8 * i));
    }
    return c;
}

guid from_canonical(const canonical_bytes& c) noexcept {
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | c[i];
        low = (low << 8) | c[8 + i];
    }
    return guid(high, low);
}

// The byte form stores the first three groups and the fourth group least significant byte first.
constexpr int byte_form_to_canonical[16] = {3, 2, 1, 0, 5, 4, 7, 6, 9, 8, 10, 11, 12, 13, 14, 15};

guid from_byte_form(const unsigned char* b) noexcept {
    canonical_bytes c{};
    for (int i = 0; i < 16; ++i) c[byte_form_to_canonical[i]] = b[i];
    return from_canonical(c);
}

std::array<unsigned char, 16> to_byte_form(const guid& g) noexcept {
    const canonical_bytes c = to_canonical(g);
    std::array<unsigned char, 16> b{};
    for (int i = 0; i < 16; ++i) b[i] = c[byte_form_to_canonical[i]];
    return b;
}

// A failed draw is an error: a guid with zeroed fields would collide with every other such failure.
void draw(unsigned char* out, int size) {
    if (RAND_bytes(out, size) != 1) throw lumo::openssl_error("failed to generate random bytes");
}

int hex_digit(char ch) noexcept {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

guid guid::make_random() {
    unsigned char a[4], b[2], c[2], d[1], e[1], f[8];
    draw(a, sizeof a);
    draw(b, sizeof b);
    draw(c, sizeof c);
    draw(d, sizeof d);
    draw(e, sizeof e);
    draw(f, sizeof f);

    std::uint32_t group1 = 0;
    std::memcpy(&group1, a, sizeof group1);
    std::uint16_t group2 = 0, group3 = 0;
    std::memcpy(&group2, b, sizeof group2);
    std::memcpy(&group3, c, sizeof group3);
    group3 = static_cast<std::uint16_t>(0x4000 | (group3 & 0x0FFF));
    const unsigned char c8 = static_cast<unsigned char>(0x80 | (d[0] & 0x3F));
    std::uint64_t tail = 0;
    std::memcpy(&tail, f, sizeof tail);

    const std::uint64_t high = (std::uint64_t{group1} << 32) | (std::uint64_t{group2} << 16) | std::uint64_t{group3};
    const std::uint64_t low = (std::uint64_t{c8} << 56) | (std::uint64_t{e[0]} << 48) | (tail & 0x0000FFFFFFFFFFFFull);
    return guid(high, low);
}

guid guid::make_named(const void* data, unsigned long long size, const guid& name_space) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw lumo::openssl_error("failed to initialize hashing context");

    const auto ns = to_byte_form(name_space);
    if (EVP_DigestUpdate(ctx.get(), ns.data(), ns.size()) != 1 ||
        (size != 0 && EVP_DigestUpdate(ctx.get(), data, static_cast<std::size_t>(size)) != 1))
        throw lumo::openssl_error("failed to digest more data");

    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &length) != 1 || length < 16)
        throw lumo::openssl_error("failed to finalize digest");

    // Fixed to the bit: identifiers derived from names must stay the same in every version.
    canonical_bytes c{};
    for (int i = 0; i < 6; ++i) c[i] = d[i];
    c[6] = static_cast<unsigned char>(0x50 | (d[6] & 0x0F));
    c[7] = d[7];
    c[8] = static_cast<unsigned char>(0x80 | (d[9] & 0x40));
    c[9] = d[8];
    for (int i = 10; i < 16; ++i) c[i] = d[i];
    return from_canonical(c);
}

guid guid::from_bytes(const unsigned char (&bytes)[16]) noexcept { return from_byte_form(bytes); }

guid guid::from_bytes(const std::array<unsigned char, 16>& bytes) noexcept { return from_byte_form(bytes.data()); }

guid guid::from_string(utility::string_view text) noexcept {
    const char* core = nullptr;
    if (text.size() == 36)
        core = text.data();
    else if (text.size() == 38)
        core = text.data() + 1;  // any framing pair, e.g. braces; not examined
    else
        return invalid();

    canonical_bytes c{};
    int nibble = 0;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (core[i] != '-') return invalid();
            continue;
        }
        const int v = hex_digit(core[i]);
        if (v < 0) return invalid();
        c[nibble / 2] = static_cast<unsigned char>((c[nibble / 2] << 4) | v);
        ++nibble;
    }
    return from_canonical(c);
}

guid guid::from_string_fuzzy(utility::string_view text) noexcept {
    std::uint64_t words[2] = {0, 0};
    int digits = 0;
    for (std::uint64_t i = 0; i < text.size(); ++i) {
        const int v = hex_digit(text[i]);
        if (v < 0) continue;
        if (digits == 32) return invalid();
        words[digits / 16] = (words[digits / 16] << 4) | static_cast<std::uint64_t>(v);
        ++digits;
    }
    if (digits < 32) return invalid();
    return guid(words[0], words[1]);
}

utility::string guid::str() const {
    const canonical_bytes c = to_canonical(*this);
    char text[40];
    const unsigned long long tail = low_ & 0x0000FFFFFFFFFFFFull;
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%012llx", static_cast<unsigned>(high_ >> 32),
                  static_cast<unsigned>((high_ >> 16) & 0xFFFF), static_cast<unsigned>(high_ & 0xFFFF),
                  static_cast<unsigned>(c[8]), static_cast<unsigned>(c[9]), tail);
    return utility::string(text, 36);
}

}  // namespace lumo::iosdk::v2
