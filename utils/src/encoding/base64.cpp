#include <lumo/utils/encoding/base64.hpp>

#include <array>
#include <stdexcept>

namespace lumo::utils {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12-bit value.
const std::array<char, 4096 * 2>& encode_pairs() {
    static const auto table = [] {
        std::array<char, 4096 * 2> t{};
        for (unsigned v = 0; v < 4096; ++v) {
            t[v * 2] = alphabet[v >> 6];
            t[v * 2 + 1] = alphabet[v & 63];
        }
        return t;
    }();
    return table;
}

// 12 bits per pair of input characters, first character in the low byte of the index.
// Bytes outside the alphabet count as 0.
const std::array<std::uint16_t, 65536>& decode_pairs() {
    static const auto table = [] {
        std::array<std::uint8_t, 256> value{};
        for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        std::array<std::uint16_t, 65536> t{};
        for (unsigned i = 0; i < 65536; ++i) t[i] = static_cast<std::uint16_t>((value[i & 0xFF] << 6) | value[i >> 8]);
        return t;
    }();
    return table;
}

inline void encode_group(std::uint32_t v, char* out, const std::array<char, 8192>& pairs) {
    const unsigned hi = (v >> 12) & 0xFFF;
    const unsigned lo = v & 0xFFF;
    out[0] = pairs[hi * 2];
    out[1] = pairs[hi * 2 + 1];
    out[2] = pairs[lo * 2];
    out[3] = pairs[lo * 2 + 1];
}

inline void decode_group(const unsigned char* c, char* out, const std::array<std::uint16_t, 65536>& pairs) {
    const unsigned hi = pairs[c[0] | (c[1] << 8)];
    const unsigned lo = pairs[c[2] | (c[3] << 8)];
    out[0] = static_cast<char>(hi >> 4);
    out[1] = static_cast<char>(((hi & 15) << 4) | (lo >> 8));
    out[2] = static_cast<char>(lo & 255);
}

}  // namespace

void base64_encoder::reserve(std::size_t n) { output.reserve((n + 2) / 3 * 4); }

void base64_encoder::update(const void* data, std::size_t n) {
    const std::size_t needed = (n + pending + 2) / 3 * 4;
    if (needed < n) throw std::overflow_error("Input data length too large");
    if (n == 0) return;

    const auto& pairs = encode_pairs();
    const auto* in = static_cast<const unsigned char*>(data);
    const std::size_t start = output.size();
    output.reserve(start + needed);
    output.resize(start + (n + pending) / 3 * 4);
    char* out = output.data() + start;

    if (pending != 0 && pending + n >= 3) {
        std::uint32_t v;
        if (pending == 1) {
            v = (static_cast<std::uint32_t>(pending_bytes & 0xFF) << 16) | (in[0] << 8) | in[1];
            in += 2;
            n -= 2;
        } else {
            v = (static_cast<std::uint32_t>(pending_bytes) << 8) | in[0];
            in += 1;
            n -= 1;
        }
        encode_group(v, out, pairs);
        out += 4;
        pending = 0;
        pending_bytes = 0;
    }
    while (n >= 3) {
        encode_group((static_cast<std::uint32_t>(in[0]) << 16) | (in[1] << 8) | in[2], out, pairs);
        out += 4;
        in += 3;
        n -= 3;
    }
    while (n > 0) {
        pending_bytes = static_cast<std::uint16_t>((pending_bytes << 8) | *in++);
        ++pending;
        --n;
    }
}

void base64_encoder::finish() {
    if (pending == 0) return;
    if (pending == 1) {
        const unsigned b0 = pending_bytes & 0xFF;
        output += alphabet[b0 >> 2];
        output += alphabet[(b0 & 3) << 4];
        output += "==";
    } else {
        const unsigned b0 = (pending_bytes >> 8) & 0xFF;
        const unsigned b1 = pending_bytes & 0xFF;
        output += alphabet[b0 >> 2];
        output += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        output += alphabet[(b1 & 15) << 2];
        output += '=';
    }
    pending = 0;
    pending_bytes = 0;
}

void base64_decoder::update(const char* data, std::size_t n) {
    if (n == 0) return;
    const auto& pairs = decode_pairs();
    const auto* in = reinterpret_cast<const unsigned char*>(data);

    // Every group except the last is decoded now; the last one waits for finish(),
    // which alone knows about padding.
    output.reserve(output.size() + (n + count) / 4 * 3);
    while (count < 4 && n > 0) {
        group[count++] = *in++;
        --n;
    }
    if (count == 4 && n > 0) {
        char out[3];
        decode_group(group, out, pairs);
        output.append(out, 3);
        count = 0;
    }
    if (count == 0) {
        const std::size_t full = n > 4 ? (n - 1) / 4 : 0;
        const std::size_t start = output.size();
        output.resize(start + full * 3);
        char* out = output.data() + start;
        for (std::size_t i = 0; i < full; ++i) {
            decode_group(in, out, pairs);
            in += 4;
            out += 3;
        }
        n -= full * 4;
        while (n > 0) {
            group[count++] = *in++;
            --n;
        }
    }
}

void base64_decoder::finish() {
    if (count != 4) throw std::runtime_error("not enough data");
    char out[3];
    decode_group(group, out, decode_pairs());
    output.append(out, 3);
    if (group[2] == '=')
        output.resize(output.size() - 2);
    else if (group[3] == '=')
        output.resize(output.size() - 1);
    count = 0;
}

std::string base64_encode(const void* data, std::size_t n) {
    base64_encoder e;
    e.update(data, n);
    e.finish();
    return std::move(e.output);
}

std::string base64_decode(const char* text, std::size_t n) {
    base64_decoder d;
    d.update(text, n);
    d.finish();
    return std::move(d.output);
}

std::string base64_encode_unpadded(const void* data, std::size_t n) {
    std::string s = base64_encode(data, n);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

bool base64_decode_strict(std::string_view text, base64_alphabet alphabet, std::string& out) {
    const char c62 = alphabet == base64_alphabet::url ? '-' : '+';
    const char c63 = alphabet == base64_alphabet::url ? '_' : '/';
    out.clear();
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == c62)
            v = 62;
        else if (c == c63)
            v = 63;
        else
            return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return bits < 6 && (acc & ((1u << bits) - 1)) == 0;  // a lone character or stray low bits are malformed
}

}  // namespace lumo::utils
