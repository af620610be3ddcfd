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

}  // namespace lumo::utils
