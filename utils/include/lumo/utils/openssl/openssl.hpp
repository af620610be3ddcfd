#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <lumo/iosdk/v2/io_error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lumo {

// `lumo::openssl_error` is the SDK's: one exception type for OpenSSL failures in every module.

namespace openssl {

// Movable owner of one OpenSSL object.
template <class T, auto Free>
class unique_handle {
public:
    unique_handle() noexcept = default;
    explicit unique_handle(T* p) noexcept : p_(p) {}
    unique_handle(unique_handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    unique_handle& operator=(unique_handle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }

    T* get() const noexcept { return p_; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) noexcept {
        if (T* old = std::exchange(p_, p)) Free(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

class pkey : public unique_handle<EVP_PKEY, &EVP_PKEY_free> {
public:
    using unique_handle::unique_handle;
    static pkey make();
    // A second owner of an existing key (reference counted by OpenSSL).
    static pkey share(EVP_PKEY* key);
};

class x509 : public unique_handle<X509, &X509_free> {
public:
    using unique_handle::unique_handle;
    static x509 make();
    static x509 copy(const X509* cert);
};

class x509_store : public unique_handle<X509_STORE, &X509_STORE_free> {
public:
    using unique_handle::unique_handle;
    static x509_store make();

    std::error_code add_certificate(const x509& cert);
    // The error is set in every case: the verify result (0 after success), or the
    // OpenSSL error when the verification could not be set up.
    bool verify(const x509& cert, std::error_code& error) const;
};

using bio = unique_handle<BIO, &BIO_free>;
using kdf_context = unique_handle<EVP_KDF_CTX, &EVP_KDF_CTX_free>;
using params = unique_handle<OSSL_PARAM, &OSSL_PARAM_free>;
using cipher_context = unique_handle<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using digest_context = unique_handle<EVP_MD_CTX, &EVP_MD_CTX_free>;

// Builder of a parameter array. The pushed strings and bytes are referenced, not copied,
// until to_params(): keep them alive until then.
class param_builder {
public:
    param_builder();
    bool push_uint32(const char* name, std::uint32_t value);
    bool push_utf8_string(const char* name, std::string_view value);
    bool push_octet_string(const char* name, const void* bytes, std::size_t length);
    params to_params();

private:
    unique_handle<OSSL_PARAM_BLD, &OSSL_PARAM_BLD_free> bld_;
};

// Error categories.
class openssl_error_category_type : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};
class openssl_verify_error_category_type : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};
const std::error_category& openssl_error_category() noexcept;
const std::error_category& openssl_verify_error_category() noexcept;
std::error_code make_error_code(unsigned long value) noexcept;
std::error_code make_verify_error_code(int value) noexcept;
// The most recent error of the thread's queue, left on the queue.
std::error_code last_error_code() noexcept;

cipher_context make_cipher_context();
digest_context make_digest_context();

// Key derivation through the provider interface.
kdf_context make_kdf_context(const char* name);
std::vector<std::uint8_t> kdf_derive(kdf_context& context, const params& parameters);

// Keys. Generators and readers give an empty key on failure.
pkey generate_rsa_key(int bits);
pkey generate_ec_key(int curve_nid);
pkey generate_ec_key_by_group(const char* group_name);
std::string public_key_to_der(const pkey& key);
std::string private_key_to_der(const pkey& key);
std::string public_key_to_pem(const pkey& key);
std::string private_key_to_pem(const pkey& key);
pkey private_key_from_der(const void* bytes, std::size_t length);
pkey private_key_from_pem(const char* text, std::size_t length);
bool write_private_key_pkcs8_pem(BIO* out, const pkey& key);
// Unencrypted PKCS#8 PEM, owner read/write only. Written beside the target as
// "<name>.tmp" and renamed, so a reader never sees a partial key.
bool write_private_key_pem_file(const std::filesystem::path& path, const pkey& key);
pkey read_private_key_pem_bio(BIO* in);
pkey read_private_key_pem_file(const std::filesystem::path& path);

// Certificates.
x509 x509_from_pem(const char* text, std::size_t length);
x509 x509_from_der(const void* bytes, std::size_t length);
std::vector<x509> x509_chain_from_pem(const char* text, std::size_t length);
std::vector<x509> x509_chain_from_der(const void* bytes, std::size_t length);
std::string x509_to_der(const x509& cert);
std::string x509_to_pem(const x509& cert);

// BIOs.
bio make_bio(const BIO_METHOD* method);
bio make_memory_bio();
// Read-only view of the caller's bytes, which must outlive the BIO.
bio make_memory_buffer_bio(const void* bytes, std::size_t length);
std::string_view memory_bio_view(const bio& b);
bio open_file_bio(const std::filesystem::path& path, const char* mode);

// Random values from the OpenSSL generator. A failed draw throws lumo::openssl_error.
void random_bytes(void* out, std::size_t n);
template <class T>
T random_value();
template <>
std::uint8_t random_value<std::uint8_t>();
template <>
std::uint16_t random_value<std::uint16_t>();
template <>
std::uint32_t random_value<std::uint32_t>();
template <>
std::uint64_t random_value<std::uint64_t>();
// One random byte with the top bit cleared (0 to 127).
template <>
char random_value<char>();
// Uniform in [0, n] (rejection sampling, no modulo bias).
std::uint64_t random_index(std::uint64_t n);
// Uniform in [lo, hi] in 8-bit arithmetic; the whole byte range when hi + 1 == lo.
char random_in_range(char lo, char hi);

}  // namespace openssl
}  // namespace lumo
