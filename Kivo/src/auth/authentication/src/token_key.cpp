#include <lumo/kivo/authentication/token_key.hpp>

#include <chrono>
#include <limits>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/utils/encoding/base64.hpp>
#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo {

namespace {

struct bio_free {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct sig_free {
    void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct bn_free {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct group_free {
    void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};

using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

int refuse_passphrase(char*, int, int, void*) { return -1; }

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The curve of an EC key, or 0 when the key is not an EC key.
int curve_of(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return 0;
    char name[80] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) return 0;
    return OBJ_sn2nid(name);
}

bool usable_curve(int nid) { return nid == NID_secp256k1 || nid == NID_X9_62_prime256v1; }

std::int64_t now_seconds_system() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::error_code last_openssl_error() {
    const unsigned long e = ERR_get_error();
    return {static_cast<int>(ERR_GET_REASON(e)), std::generic_category()};
}

}  // namespace

struct token_key::key_state {
    pkey_ptr key;
    unsigned char order[32] = {};  // the curve's group order, big-endian
};

std::string base64url_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
    return utils::base64_decode_strict(text, utils::base64_alphabet::url, out);
}

token_key token_key::load_or_create(const std::filesystem::path& directory, spdlog::logger& logger) {
    const auto path = directory / "token-privkey.pem";
    logger.trace("Loading authentication token key...");
    pkey_ptr key;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw std::filesystem::filesystem_error("Failed to examine the authentication token key", path, ec);
    }
    if (exists) {
        if (!std::filesystem::is_regular_file(path, ec)) {
            throw std::filesystem::filesystem_error("The authentication token key is not a file", path,
                                                    ec ? ec : std::make_error_code(std::errc::is_a_directory));
        }
        bio_ptr bio(BIO_new_file(path.c_str(), "r"));
        if (!bio) {
            // A transient failure must not cost every issued token: report it instead of replacing the key.
            ERR_clear_error();
            throw std::filesystem::filesystem_error("Failed to open the authentication token key", path,
                                                    std::make_error_code(std::errc::permission_denied));
        }
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &refuse_passphrase, nullptr));
        ERR_clear_error();
        if (!key || !usable_curve(curve_of(key.get()))) {
            key.reset();
            auto invalid = path;
            invalid += ".invalid";
            std::filesystem::rename(path, invalid, ec);
            logger.warn(
                "The authentication token key holds no usable EC key; it was moved aside and a new one is "
                "generated.\n  path(): {}",
                invalid.string());
        }
    }
    token_key result;
    if (!key) {
        logger.debug("Failed to load authentication token key. Generating new one...");
        std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        EVP_PKEY* made = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_secp256k1) != 1 ||
            EVP_PKEY_keygen(ctx.get(), &made) != 1) {
            const auto error = last_openssl_error();
            logger.error(
                "Failed to generate authentication token key. Token-based authentication will not work!\n  "
                "error_code(): {}:{}",
                error.value(), error.message());
            return result;
        }
        key.reset(made);
        bio_ptr mem(BIO_new(BIO_s_mem()));
        if (!mem || PEM_write_bio_PKCS8PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            return result;
        }
        const std::string pem = bio_text(mem.get());
        try {
            utils::write_file_atomically(path, pem, 0600);
            logger.info("New authentication token key has been generated.");
        } catch (const std::exception&) {
            logger.warn(
                "Failed to write authentication token key to disk. Authentication tokens will only be valid until "
                "Velmo Server restarts.");
        }
    }
    bio_ptr priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
    if (!priv || !pub ||
        PEM_write_bio_PKCS8PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        ERR_clear_error();
        return result;
    }
    auto state = std::make_shared<key_state>();
    std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(curve_of(key.get())));
    if (!group || BN_bn2binpad(EC_GROUP_get0_order(group.get()), state->order, 32) != 32) {
        ERR_clear_error();
        return result;
    }
    state->key = std::move(key);
    result.private_pem_ = bio_text(priv.get());
    result.public_pem_ = bio_text(pub.get());
    result.key_ = std::move(state);
    return result;
}

std::string token_key::sign_bytes(std::string_view data) const {
    if (!key_) throw token_error("no token key");
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> md(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1) {
        ERR_clear_error();
        throw token_error("failed to sign the token");
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        ERR_clear_error();
        throw token_error("failed to sign the token");
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, sig_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) throw token_error("failed to sign the token");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    if (BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) throw std::logic_error("bignum size exceeded expected length");
    std::string out(64, '\0');
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    return out;
}

bool token_key::verify_bytes(std::string_view data, std::string_view signature) const {
    if (!key_ || signature.size() != 64) return false;
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    // r and s must lie in [1, n-1]: the encoded numbers are compared with the group order byte by byte.
    const auto in_range = [&](const unsigned char* v) {
        bool zero = true;
        for (int i = 0; i < 32; ++i) zero = zero && v[i] == 0;
        if (zero) return false;
        for (int i = 0; i < 32; ++i) {
            if (v[i] != key_->order[i]) return v[i] < key_->order[i];
        }
        return false;  // equal to the order
    };
    if (!in_range(raw) || !in_range(raw + 32)) return false;
    std::unique_ptr<BIGNUM, bn_free> r(BN_bin2bn(raw, 32, nullptr)), s(BN_bin2bn(raw + 32, 32, nullptr));
    std::unique_ptr<ECDSA_SIG, sig_free> sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    (void)r.release();
    (void)s.release();
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return false;
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> md(EVP_MD_CTX_new());
    const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

std::string token_key::create(std::string_view realm, const iosdk::v2::guid& user, std::string_view security_token,
                              std::optional<std::int64_t> validity, std::int64_t now) const {
    if (realm.empty()) throw std::invalid_argument("token without a realm");
    if (user == iosdk::v2::guid{}) throw std::invalid_argument("token for the nil guid");
    if (security_token.empty()) throw std::invalid_argument("token without a security token");
    if (!key_) throw token_error("no token key");
    lumo::json payload = lumo::json::object();
    payload["iat"] = now;
    payload["nbf"] = now;
    payload["realm"] = std::string(realm);
    payload["user_guid"] = std::string(user.str().c_str(), user.str().size());
    payload["security_token"] = std::string(security_token);
    if (validity) {
        std::int64_t exp;
        if (__builtin_add_overflow(now, *validity, &exp)) {
            exp = *validity > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        payload["exp"] = exp;
    }
    std::string token = "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9.";  // {"alg":"ES256","typ":"JWT"}
    token += base64url_encode(payload.dump());
    const std::string signature = sign_bytes(token);
    token += '.';
    token += base64url_encode(signature);
    return token;
}

std::string token_key::create(std::string_view realm, const iosdk::v2::guid& user, std::string_view security_token,
                              std::optional<std::int64_t> validity) const {
    return create(realm, user, security_token, validity, now_seconds_system());
}

namespace {

std::int64_t time_claim(const lumo::json& payload, const char* name) {
    const auto& v = payload.at(name);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    throw std::system_error(make_error_code(authentication_manager_errc::invalid_token_claim),
                            std::string("invalid type for ") + name + " in auth token");
}

lumo::json parse_object(const std::string& text) {
    lumo::json j = lumo::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw token_error("malformed token");
    return j;
}

}  // namespace

lumo::json token_key::verify(std::string_view token, std::int64_t now) const {
    if (!key_) throw token_error("no token key");
    if (token.size() > max_token_size) throw token_error("token too large");
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos || first == 0 ||
        second == first + 1 || second + 1 == token.size()) {
        throw token_error("malformed token");
    }
    std::string header_text, payload_text, signature;
    if (!base64url_decode(token.substr(0, first), header_text) ||
        !base64url_decode(token.substr(first + 1, second - first - 1), payload_text) ||
        !base64url_decode(token.substr(second + 1), signature)) {
        throw token_error("malformed token");
    }
    const lumo::json header = parse_object(header_text);
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES256") {
        throw token_error("token algorithm not allowed");
    }
    if (!verify_bytes(token.substr(0, second), signature)) throw token_error("invalid signature");
    lumo::json payload = parse_object(payload_text);
    if (payload.contains("exp") && now > time_claim(payload, "exp")) throw token_error("token expired");
    if (payload.contains("iat") && now < time_claim(payload, "iat")) throw token_error("token used before issued");
    if (payload.contains("nbf") && now < time_claim(payload, "nbf")) throw token_error("token not yet valid");
    return payload;
}

lumo::json token_key::verify(std::string_view token) const { return verify(token, now_seconds_system()); }

}  // namespace lumo::kivo
