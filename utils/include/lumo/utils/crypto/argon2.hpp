#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::utils {

enum class argon2_variant : std::uint32_t {
    argon2i = 0,
    argon2d = 1,
    argon2id = 2,  // any other value behaves as argon2id
};

// Argon2 hashes in PHC string form, e.g.
// $argon2id$v=19$m=65536,t=3,p=1$<salt, 22 chars>$<hash, 43 chars>
struct argon2_hasher {
    argon2_variant variant = argon2_variant::argon2id;
    std::uint32_t version = 19;     // 19 (1.3) or 16 (1.0)
    std::uint32_t memory_cost = 0;  // KiB
    std::uint32_t iterations = 0;
    std::uint32_t lanes = 0;

    static constexpr std::size_t salt_size = 16;
    static constexpr std::size_t hash_size = 32;

    // Fresh random salt, derive, PHC string. Throws std::runtime_error "Failed to generate salt"
    // when the random generator fails, std::system_error (category "argon2") when the
    // parameters are refused.
    std::string hash(std::string_view password, std::string_view secret = {}) const;
    std::vector<std::uint8_t> derive(std::string_view password, const std::uint8_t (&salt)[salt_size],
                                     std::string_view secret = {}) const;
    std::string to_phc_string(const std::uint8_t (&salt)[salt_size], const std::vector<std::uint8_t>& hash) const;
};

// Checks a password against an Argon2 hash in PHC string form ("$argon2id$v=19$m=…,t=…,p=…$salt$hash", the
// version part optional for 1.0). False for a wrong password and for a string that is not a well-formed Argon2
// hash or whose parameters are out of bounds (so a stored value cannot make the check allocate without limit);
// the derived hash is compared in constant time.
bool argon2_verify(std::string_view phc, std::string_view password, std::string_view secret = {});

// Bounds of the parameters that argon2_verify accepts.
struct argon2_verify_limits {
    static constexpr std::uint32_t max_memory_cost = 1u << 20;  // KiB: 1 GiB
    static constexpr std::uint32_t max_iterations = 64;
    static constexpr std::uint32_t max_lanes = 64;
    static constexpr std::size_t min_salt = 8, max_salt = 64;
    static constexpr std::size_t min_hash = 16, max_hash = 64;
};

bool generate_salt(std::uint8_t (&salt)[argon2_hasher::salt_size]);

// Errors of the Argon2 library, by its own (negative) codes.
const std::error_category& argon2_error_category() noexcept;

}  // namespace lumo::utils
