#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/openssl/openssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace lumo {

namespace openssl {
namespace {

constexpr std::size_t max_int_length = static_cast<std::size_t>(INT_MAX);

// Encrypted keys are refused instead of asking for a pass phrase on the terminal.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

template <class Writer>
std::string bio_text(Writer&& write) {
    bio b = make_memory_bio();
    if (!write(b.get())) return {};
    return std::string(memory_bio_view(b));
}

template <class T, class Encode>
std::string to_der(T* object, Encode encode) {
    if (object == nullptr) return {};
    const int size = encode(object, nullptr);
    if (size < 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (encode(object, &p) < 0) out.clear();
    return out;
}

}  // namespace

pkey pkey::make() {
    EVP_PKEY* k = EVP_PKEY_new();
    if (k == nullptr) throw std::bad_alloc();
    return pkey(k);
}

pkey pkey::share(EVP_PKEY* key) {
    if (key == nullptr) return {};
    EVP_PKEY_up_ref(key);
    return pkey(key);
}

x509 x509::make() {
    X509* c = X509_new();
    if (c == nullptr) throw std::bad_alloc();
    return x509(c);
}

x509 x509::copy(const X509* cert) {
    if (cert == nullptr) return {};
    X509* c = X509_dup(cert);
    if (c == nullptr) throw std::bad_alloc();
    return x509(c);
}

x509_store x509_store::make() {
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr) throw std::bad_alloc();
    return x509_store(s);
}

std::error_code x509_store::add_certificate(const x509& cert) {
    if (X509_STORE_add_cert(get(), cert.get()) == 1) return {};
    return last_error_code();
}

bool x509_store::verify(const x509& cert, std::error_code& error) const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, get(), cert.get(), nullptr) != 1) {
        error = last_error_code();
    } else {
        ok = X509_verify_cert(ctx) == 1;
        error = make_verify_error_code(X509_STORE_CTX_get_error(ctx));
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

param_builder::param_builder() : bld_(OSSL_PARAM_BLD_new()) {
    if (!bld_) throw std::bad_alloc();
}

bool param_builder::push_uint32(const char* name, std::uint32_t value) {
    return OSSL_PARAM_BLD_push_uint32(bld_.get(), name, value) == 1;
}

bool param_builder::push_utf8_string(const char* name, std::string_view value) {
    return OSSL_PARAM_BLD_push_utf8_string(bld_.get(), name, value.data(), value.size()) == 1;
}

bool param_builder::push_octet_string(const char* name, const void* bytes, std::size_t length) {
    return OSSL_PARAM_BLD_push_octet_string(bld_.get(), name, bytes, length) == 1;
}

params param_builder::to_params() {
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(bld_.get());
    if (p == nullptr) throw std::bad_alloc();
    return params(p);
}

const char* openssl_error_category_type::name() const noexcept { return "OpenSSL"; }

std::string openssl_error_category_type::message(int code) const {
    char buf[120];
    ERR_error_string_n(static_cast<unsigned int>(code), buf, sizeof buf);
    return buf;
}

const char* openssl_verify_error_category_type::name() const noexcept { return "OpenSSL Verify"; }

std::string openssl_verify_error_category_type::message(int code) const { return X509_verify_cert_error_string(code); }

const std::error_category& openssl_error_category() noexcept {
    static const openssl_error_category_type category;
    return category;
}

const std::error_category& openssl_verify_error_category() noexcept {
    static const openssl_verify_error_category_type category;
    return category;
}

std::error_code make_error_code(unsigned long value) noexcept {
    return {static_cast<int>(static_cast<unsigned int>(value)), openssl_error_category()};
}

std::error_code make_verify_error_code(int value) noexcept { return {value, openssl_verify_error_category()}; }

std::error_code last_error_code() noexcept { return make_error_code(ERR_peek_last_error()); }

cipher_context make_cipher_context() {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) throw std::bad_alloc();
    return cipher_context(c);
}

digest_context make_digest_context() {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr) throw std::bad_alloc();
    return digest_context(c);
}

kdf_context make_kdf_context(const char* name) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    if (kdf == nullptr) throw std::runtime_error("Unknown kdf algorithm supplied");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (ctx == nullptr) throw std::bad_alloc();
    return kdf_context(ctx);
}

std::vector<std::uint8_t> kdf_derive(kdf_context& context, const params& parameters) {
    std::vector<std::uint8_t> out(32, 0);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), parameters.get()) <= 0)
        throw std::system_error(last_error_code());
    return out;
}

namespace {

template <class SetParameter>
pkey generate_key(int type, SetParameter&& set) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    if (ctx == nullptr) return {};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) <= 0 || set(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return pkey(key);
}

}  // namespace

pkey generate_rsa_key(int bits) {
    return generate_key(EVP_PKEY_RSA, [bits](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_rsa_keygen_bits(c, bits); });
}

pkey generate_ec_key(int curve_nid) {
    return generate_key(EVP_PKEY_EC,
                        [curve_nid](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_ec_paramgen_curve_nid(c, curve_nid); });
}

pkey generate_ec_key_by_group(const char* group_name) {
    return generate_key(EVP_PKEY_EC,
                        [group_name](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_group_name(c, group_name); });
}

std::string public_key_to_der(const pkey& key) {
    return to_der(key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

std::string private_key_to_der(const pkey& key) {
    return to_der(key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); });
}

std::string public_key_to_pem(const pkey& key) {
    return bio_text([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()) == 1; });
}

std::string private_key_to_pem(const pkey& key) {
    return bio_text([&](BIO* b) { return write_private_key_pkcs8_pem(b, key); });
}

pkey private_key_from_der(const void* bytes, std::size_t length) {
    if (length > max_int_length) return {};
    bio b = make_memory_buffer_bio(bytes, length);
    return pkey(d2i_PrivateKey_bio(b.get(), nullptr));
}

pkey private_key_from_pem(const char* text, std::size_t length) {
    if (length > max_int_length) return {};
    bio b = make_memory_buffer_bio(text, length);
    return read_private_key_pem_bio(b.get());
}

bool write_private_key_pkcs8_pem(BIO* out, const pkey& key) {
    return PEM_write_bio_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool write_private_key_pem_file(const std::filesystem::path& path, const pkey& key) {
    const std::string pem = private_key_to_pem(key);
    if (pem.empty()) return false;

    try {
        utils::write_file_atomically(path, pem, 0600);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

pkey read_private_key_pem_bio(BIO* in) {
    return pkey(PEM_read_bio_PrivateKey(in, nullptr, &refuse_pass_phrase, nullptr));
}

pkey read_private_key_pem_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return {};
    bio b = open_file_bio(path, "r");
    if (!b) return {};
    return read_private_key_pem_bio(b.get());
}

x509 x509_from_pem(const char* text, std::size_t length) {
    if (length > max_int_length) return {};
    bio b = make_memory_buffer_bio(text, length);
    return x509(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

x509 x509_from_der(const void* bytes, std::size_t length) {
    if (length > max_int_length) return {};
    const auto* p = static_cast<const unsigned char*>(bytes);
    return x509(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

std::vector<x509> x509_chain_from_pem(const char* text, std::size_t length) {
    std::vector<x509> chain;
    if (length > max_int_length) return chain;
    bio b = make_memory_buffer_bio(text, length);
    while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) chain.emplace_back(c);
    // The read that ends the loop always fails with "no start line"; that is not an error here.
    ERR_clear_error();
    return chain;
}

std::vector<x509> x509_chain_from_der(const void* bytes, std::size_t length) {
    std::vector<x509> chain;
    if (length == 0 || length > max_int_length) return chain;
    const auto* p = static_cast<const unsigned char*>(bytes);
    const auto* end = p + length;
    while (p < end) {
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        if (c == nullptr) return {};
        chain.emplace_back(c);
    }
    return chain;
}

std::string x509_to_der(const x509& cert) {
    return to_der(cert.get(), [](X509* c, unsigned char** p) { return i2d_X509(c, p); });
}

std::string x509_to_pem(const x509& cert) {
    return bio_text([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
}

bio make_bio(const BIO_METHOD* method) {
    BIO* b = BIO_new(method);
    if (b == nullptr) throw std::bad_alloc();
    return bio(b);
}

bio make_memory_bio() { return make_bio(BIO_s_mem()); }

bio make_memory_buffer_bio(const void* bytes, std::size_t length) {
    if (length > max_int_length) throw std::bad_alloc();
    BIO* b = BIO_new_mem_buf(bytes, static_cast<int>(length));
    if (b == nullptr) throw std::bad_alloc();
    return bio(b);
}

std::string_view memory_bio_view(const bio& b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    if (n <= 0 || data == nullptr) return {};
    return {data, static_cast<std::size_t>(n)};
}

bio open_file_bio(const std::filesystem::path& path, const char* mode) {
    std::string name = path.string();
    for (char& c : name)
        if (c == '\\') c = '/';
    return bio(BIO_new_file(name.c_str(), mode));
}

void random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n, max_int_length));
        if (RAND_bytes(p, chunk) != 1) throw openssl_error("random generator failed");
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

namespace {
template <class T>
T draw() {
    T v{};
    random_bytes(&v, sizeof v);
    return v;
}
}  // namespace

template <>
std::uint8_t random_value<std::uint8_t>() {
    return draw<std::uint8_t>();
}
template <>
std::uint16_t random_value<std::uint16_t>() {
    return draw<std::uint16_t>();
}
template <>
std::uint32_t random_value<std::uint32_t>() {
    return draw<std::uint32_t>();
}
template <>
std::uint64_t random_value<std::uint64_t>() {
    return draw<std::uint64_t>();
}
template <>
char random_value<char>() {
    return static_cast<char>(draw<std::uint8_t>() & 0x7F);
}

std::uint64_t random_index(std::uint64_t n) {
    if (n == UINT64_MAX) return random_value<std::uint64_t>();
    const std::uint64_t range = n + 1;
    // Values below 2^64 mod range would make the low results more likely.
    const std::uint64_t threshold = (0 - range) % range;
    for (;;) {
        const std::uint64_t r = random_value<std::uint64_t>();
        if (r >= threshold) return r % range;
    }
}

char random_in_range(char lo, char hi) {
    const unsigned span = static_cast<std::uint8_t>(static_cast<std::uint8_t>(hi) + 1 - static_cast<std::uint8_t>(lo));
    if (span == 0) return static_cast<char>(random_value<std::uint8_t>());
    const unsigned limit = 256 - 256 % span;
    for (;;) {
        const unsigned v = random_value<std::uint8_t>();
        if (v < limit) return static_cast<char>(static_cast<std::uint8_t>(lo) + v % span);
    }
}

}  // namespace openssl
}  // namespace lumo
