#pragma once

// The key pair with which one authentication manager signs its authentication tokens, and the tokens themselves:
// compact signed JSON tokens labelled "ES256" (ECDSA over SHA-256, signature r||s of 32 bytes each).
//
// New keys lie on secp256k1; a stored P-256 key is accepted as well. The curve is always that of the manager's own
// key, never one a token names. Keys are parsed once; the objects are immutable and shared by every thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

// The lifetime of a token whose request names none (an explicit null asks for no expiry).
inline constexpr std::int64_t default_token_lifetime_seconds = 300;
// Longer texts are refused before anything is decoded.
inline constexpr std::size_t max_token_size = 8192;

// A token that is malformed, wrongly signed, expired or not yet valid.
class token_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class token_key {
public:
    // Reads "token-privkey.pem" from the directory or makes and stores a new key. A file that cannot be examined
    // or opened raises the file-system error; one that holds no usable EC key is renamed to
    // "token-privkey.pem.invalid" and replaced. When no key can be made, the object holds none and every token
    // operation fails.
    static token_key load_or_create(const std::filesystem::path& directory, spdlog::logger& logger);

    token_key() = default;

    bool valid() const noexcept { return static_cast<bool>(key_); }
    const std::string& private_key_pem() const noexcept { return private_pem_; }
    const std::string& public_key_pem() const noexcept { return public_pem_; }

    // Refuses an empty realm name, a nil guid and an empty security token (std::invalid_argument). Without a
    // validity the token does not expire; "exp" saturates instead of overflowing.
    std::string create(std::string_view realm, const iosdk::v2::guid& user, std::string_view security_token,
                       std::optional<std::int64_t> validity, std::int64_t now_seconds) const;
    std::string create(std::string_view realm, const iosdk::v2::guid& user, std::string_view security_token,
                       std::optional<std::int64_t> validity) const;

    // Checks size, form, algorithm and signature (over the raw bytes, before the payload is parsed), then "exp",
    // "iat" and "nbf"; returns the payload. Throws token_error, or std::system_error for a time claim that is not
    // an integer.
    lumo::json verify(std::string_view token, std::int64_t now_seconds) const;
    lumo::json verify(std::string_view token) const;

    // Signs raw bytes: the 64-byte r||s form.
    std::string sign_bytes(std::string_view data) const;
    bool verify_bytes(std::string_view data, std::string_view signature) const;

private:
    struct key_state;
    std::shared_ptr<const key_state> key_;
    std::string private_pem_;
    std::string public_pem_;
};

std::string base64url_encode(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no stray bits. Returns false for anything else.
bool base64url_decode(std::string_view text, std::string& out);

}  // namespace lumo::kivo
