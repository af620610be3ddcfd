#include <lumo/kivo/webserver/listener_certificate.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <spdlog/logger.h>

#include <ctime>

namespace lumo::kivo {

namespace cert = lumo::iosdk::v2::cert;
using lumo::iosdk::v2::guid;

guid listener_certificate_slot_id() noexcept { return guid(0xf6b28daed82c493aull, 0xa902c94c6bc0e1b8ull); }

std::string listener_slot_name(const boost::asio::ip::address& address, std::uint16_t port) {
    return address.to_string() + ":" + std::to_string(port);
}

namespace {

std::string path_text(const std::optional<std::filesystem::path>& p) { return p ? p->string() : "none"; }

[[noreturn]] void fail(const char* step) { throw std::system_error(lumo::openssl::last_error_code(), step); }

}  // namespace

void choose_listener_certificate(listener_info& info, cert::store& store, spdlog::logger& log) {
    if (info.tls_certificate_path || info.tls_private_key_path) {
        log.trace(
            "Listener has files set for certificate and private key.\n  certificate_path(): {}\n  "
            "private_key_path(): {}",
            path_text(info.tls_certificate_path), path_text(info.tls_private_key_path));
        return;
    }
    const std::string slot = listener_slot_name(info.address, info.port);
    std::vector<guid> ids = store.find_by_slot(listener_certificate_slot_id(), slot);
    if (ids.empty()) {
        log.warn("No certificates assigned to HTTPS listener. Generating self-signed.\n  address(): {}:{}",
                 info.address.to_string(), info.port);
        ids.push_back(create_listener_certificate(info.address, info.port, store));
    } else if (ids.size() > 1) {
        log.warn("Found multiple certificates assigned to listener. Using first eligible one.\n  address(): {}:{}",
                 info.address.to_string(), info.port);
    }
    for (const guid& id : ids) {
        const cert::certificate_record certificate = store.get_certificate(id);
        if (!certificate.private_key_id) {
            log.warn("No private key available for certificate {}, which is assigned to HTTPS listener. Ignoring...",
                     id.str().c_str());
            continue;
        }
        const cert::private_key_record key = store.get_private_key(*certificate.private_key_id);
        info.tls_certificate_path = certificate.path;
        info.tls_private_key_path = key.path;
        log.trace(
            "Selected certificate and private key for HTTPS listener from certificate store.\n  "
            "certificate_path(): {}\n  private_key_path(): {}",
            certificate.path.string(), key.path.string());
        return;
    }
}

guid create_listener_certificate(const boost::asio::ip::address& address, std::uint16_t port, cert::store& store) {
    lumo::openssl::pkey key = lumo::openssl::generate_ec_key_by_group("prime256v1");
    lumo::openssl::x509 certificate = make_self_signed_listener_certificate(key.get());
    const guid key_id = store.add_private_key(std::move(key), "");
    const guid certificate_id = store.add_certificate(std::move(certificate), "");
    store.set_certificate_trust(certificate_id, true);
    store.set_certificate_private_key(certificate_id, key_id);
    store.add_slot(certificate_id, listener_certificate_slot_id(), listener_slot_name(address, port));
    return certificate_id;
}

lumo::openssl::x509 make_self_signed_listener_certificate(EVP_PKEY* key) {
    std::time_t now = std::time(nullptr);
    lumo::openssl::x509 certificate(X509_new());
    if (!certificate) fail("X509_new()");
    X509* x = certificate.get();
    // Version 3: the certificate carries extensions.
    if (X509_set_version(x, 2) != 1) fail("X509_set_version()");
    // A random serial: two certificates of one issuer must never share one, and a regenerated listener
    // certificate has the same issuer.
    {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) fail("ASN1_INTEGER_set()");
        bytes[0] &= 0x7F;  // positive
        bytes[0] |= 0x40;  // and never shorter than 15 bytes
        BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
        const bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
        if (!ok) fail("ASN1_INTEGER_set()");
    }
    if (!X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now)) fail("X509_time_adj_ex(X509_get_notBefore())");
    if (!X509_time_adj_ex(X509_getm_notAfter(x), 0, 315569520, &now)) fail("X509_time_adj_ex(X509_get_notAfter())");
    X509_NAME* name = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("de"), -1, -1, 0) !=
        1)
        fail("X509_NAME_add_entry_by_txt()");
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmo"), -1, -1,
                                   0) != 1)
        fail("X509_NAME_add_entry_by_txt()");
    if (X509_set_issuer_name(x, name) != 1) fail("X509_set_issuer_name()");
    if (!key || X509_set_pubkey(x, key) != 1) fail("X509_set_pubkey()");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    static constexpr std::pair<const char*, const char*> extensions[] = {
        {"basicConstraints", "critical, CA:FALSE"},
        {"subjectKeyIdentifier", "hash"},
        {"authorityKeyIdentifier", "keyid, issuer:always"},
        {"keyUsage", "nonRepudiation, digitalSignature, keyEncipherment, dataEncipherment"},
        {"extendedKeyUsage", "critical, serverAuth, clientAuth"},
        {"subjectAltName", "URI:localhost"},
    };
    for (const auto& [ext_name, value] : extensions) {
        ERR_clear_error();
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &context, ext_name, value);
        if (!ext) {
            if (ERR_peek_error() != 0) fail("X509V3_EXT_conf()");
            continue;
        }
        const int added = X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1 && ERR_peek_error() != 0) fail("X509_add_ext()");
    }
    if (X509_sign(x, key, EVP_sha256()) <= 0) fail("X509_sign()");
    return certificate;
}

}  // namespace lumo::kivo
