#pragma once

// The two keys that protect audit data: a raw encryption key ("audit.key") and an EC signing key
// ("audit-signing.pem"). Both are loaded from the configuration directory, or created there when the
// file is missing or holds no usable key. New key files are private to the owner (0600) and appear
// atomically (written to "<name>.tmp", then renamed); a key that cannot be saved is an error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include <lumo/utils/openssl/openssl.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// Allocator that overwrites every block with zeros before it is released, so key bytes do not
// linger in freed memory (a growing vector wipes its old block too).
template <class T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() noexcept = default;
    template <class U>
    wiping_allocator(const wiping_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_key_buffer(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    static void wipe_key_buffer(void* p, std::size_t bytes) noexcept {
        volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
        for (std::size_t i = 0; i < bytes; ++i) b[i] = 0;
    }
    friend bool operator==(const wiping_allocator&, const wiping_allocator&) noexcept { return true; }
};

using key_bytes = std::vector<std::uint8_t, wiping_allocator<std::uint8_t>>;

inline constexpr std::size_t audit_encryption_key_size = 32;
inline constexpr int audit_signing_curve_nid = 714;  // secp256k1

// Reads the key file; a missing or empty file gets a new random key. Throws std::runtime_error
// "Unable to read audit encryption key" when the file cannot be read, lumo::openssl_error when no
// random key can be drawn and std::system_error when the new key cannot be saved.
key_bytes load_audit_encryption_key(const std::filesystem::path& path, spdlog::logger& log);

// Reads the PEM file; a missing file or one without a valid private key gets a new key. Throws
// std::runtime_error "Unable to read audit signing key", lumo::openssl_error or std::system_error.
lumo::openssl::pkey load_audit_signing_key(const std::filesystem::path& path, spdlog::logger& log);

}  // namespace lumo::kivo
