#include <lumo/utils/crypto/argon2.hpp>

#include <lumo/utils/encoding/base64.hpp>
#include <lumo/utils/error_category.hpp>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace lumo::utils {
namespace {

argon2_type library_type(argon2_variant v) {
    switch (v) {
        case argon2_variant::argon2i:
            return Argon2_i;
        case argon2_variant::argon2d:
            return Argon2_d;
        default:
            return Argon2_id;
    }
}

const char* variant_text(argon2_variant v) {
    switch (v) {
        case argon2_variant::argon2i:
            return "i";
        case argon2_variant::argon2d:
            return "d";
        default:
            return "id";
    }
}

}  // namespace

const std::error_category& argon2_error_category() noexcept {
    static const function_error_category category("argon2", &argon2_error_message);
    return category;
}

bool generate_salt(std::uint8_t (&salt)[argon2_hasher::salt_size]) {
    return RAND_bytes(salt, static_cast<int>(argon2_hasher::salt_size)) == 1;
}

std::string argon2_hasher::hash(std::string_view password, std::string_view secret) const {
    std::uint8_t salt[salt_size];
    if (!generate_salt(salt)) throw std::runtime_error("Failed to generate salt");
    return to_phc_string(salt, derive(password, salt, secret));
}

std::vector<std::uint8_t> argon2_hasher::derive(std::string_view password, const std::uint8_t (&salt)[salt_size],
                                                std::string_view secret) const {
    std::vector<std::uint8_t> out(hash_size, 0);
    // The library wants mutable pointers but only reads password, salt and secret; it must
    // not wipe them (flags 0), they belong to the caller.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt);
    ctx.saltlen = static_cast<std::uint32_t>(salt_size);
    if (!secret.empty()) {
        ctx.secret = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
        ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    }
    ctx.t_cost = iterations;
    ctx.m_cost = memory_cost;
    ctx.lanes = lanes;
    ctx.threads = 1;  // one thread, like a KDF provider by default
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (password.size() > UINT32_MAX || secret.size() > UINT32_MAX)
        throw std::system_error(ARGON2_PWD_TOO_LONG, argon2_error_category());
    const int rc = argon2_ctx(&ctx, library_type(variant));
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(out.data(), out.size());
        throw std::system_error(rc, argon2_error_category());
    }
    return out;
}

std::string argon2_hasher::to_phc_string(const std::uint8_t (&salt)[salt_size],
                                         const std::vector<std::uint8_t>& hash) const {
    const std::string salt_text = base64_encode_unpadded(salt, salt_size);
    const std::string hash_text = base64_encode_unpadded(hash.data(), hash.size());
    if (version == 16)
        return fmt::format("$argon2{}$m={},t={},p={}${}${}", variant_text(variant), memory_cost, iterations, lanes,
                           salt_text, hash_text);
    return fmt::format("$argon2{}$v={}$m={},t={},p={}${}${}", variant_text(variant), version, memory_cost, iterations,
                       lanes, salt_text, hash_text);
}

namespace {

bool parse_decimal(std::string_view text, std::uint32_t max, std::uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v == 0 || v > max) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool take_field(std::string_view& rest, std::string_view& field) {
    if (rest.empty() || rest.front() != '$') return false;
    rest.remove_prefix(1);
    const auto end = rest.find('$');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return true;
}

bool take_parameter(std::string_view& list, std::string_view name, std::uint32_t max, std::uint32_t& out) {
    if (list.substr(0, name.size()) != name) return false;
    list.remove_prefix(name.size());
    const auto end = list.find(',');
    const bool ok = parse_decimal(list.substr(0, end), max, out);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    return ok;
}

}  // namespace

bool argon2_verify(std::string_view phc, std::string_view password, std::string_view secret) {
    using limits = argon2_verify_limits;
    if (phc.size() > 512 || password.size() > UINT32_MAX || secret.size() > UINT32_MAX) return false;
    std::string_view rest = phc, field;
    if (!take_field(rest, field)) return false;
    argon2_type type;
    if (field == "argon2id")
        type = Argon2_id;
    else if (field == "argon2i")
        type = Argon2_i;
    else if (field == "argon2d")
        type = Argon2_d;
    else
        return false;
    if (!take_field(rest, field)) return false;
    std::uint32_t version = ARGON2_VERSION_10;
    if (field.substr(0, 2) == "v=") {
        if (field == "v=19")
            version = ARGON2_VERSION_13;
        else if (field != "v=16")
            return false;
        if (!take_field(rest, field)) return false;
    }
    std::uint32_t memory = 0, iterations = 0, lanes = 0;
    std::string_view params = field;
    if (!take_parameter(params, "m=", limits::max_memory_cost, memory) ||
        !take_parameter(params, "t=", limits::max_iterations, iterations) ||
        !take_parameter(params, "p=", limits::max_lanes, lanes) || !params.empty() || memory < 8 * lanes)
        return false;
    std::string_view salt_text, hash_text;
    if (!take_field(rest, salt_text) || !take_field(rest, hash_text) || !rest.empty()) return false;
    std::string salt, expected;
    if (!base64_decode_strict(salt_text, base64_alphabet::standard, salt) ||
        !base64_decode_strict(hash_text, base64_alphabet::standard, expected))
        return false;
    if (salt.size() < limits::min_salt || salt.size() > limits::max_salt || expected.size() < limits::min_hash ||
        expected.size() > limits::max_hash)
        return false;

    std::vector<std::uint8_t> actual(expected.size(), 0);
    argon2_context ctx{};
    ctx.out = actual.data();
    ctx.outlen = static_cast<std::uint32_t>(actual.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    if (!secret.empty()) {
        ctx.secret = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
        ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    }
    ctx.t_cost = iterations;
    ctx.m_cost = memory;
    ctx.lanes = lanes;
    ctx.threads = 1;
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&ctx, type) != ARGON2_OK) return false;
    const bool same = CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
    OPENSSL_cleanse(actual.data(), actual.size());
    return same;
}

}  // namespace lumo::utils
