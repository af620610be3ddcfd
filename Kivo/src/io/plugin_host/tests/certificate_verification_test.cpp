#include <lumo/kivo/plugin_host/certificate_verification.hpp>

#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

using plugin_host_test::make_capture_sink;

struct identity {
    openssl::pkey key;
    openssl::x509 cert;
};

// A certificate for `cn`, signed by `issuer` (self-signed when null).
identity make_identity(const char* cn, const identity* issuer, bool ca, long serial) {
    identity id;
    id.key = openssl::generate_ec_key(NID_X9_62_prime256v1);
    id.cert = openssl::x509(X509_new());
    X509* c = id.cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, id.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(c));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE")) {
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (ca) {
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyCertSign,cRLSign")) {
            X509_add_ext(c, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
}

TEST(certificate_verification, trust_anchors_paths_pins_and_revocation) {
    auto sink = make_capture_sink("%v");
    spdlog::logger log("cert", sink);
    log.set_level(spdlog::level::trace);

    const auto ca = make_identity("Root CA", nullptr, true, 1);
    const auto intermediate = make_identity("Intermediate", &ca, true, 2);
    const auto leaf = make_identity("device", &intermediate, false, 3);
    const auto direct = make_identity("direct", &ca, false, 4);
    const auto stranger = make_identity("stranger", nullptr, false, 5);
    const auto pinned = make_identity("pinned", nullptr, false, 6);

    const struct {
        const char* name;
        const X509* leaf;
        std::vector<const X509*> additional;
        std::vector<selected_certificate> selected;
        bool verifies;
    } cases[] = {
        {"issued by a trusted CA", direct.cert.get(), {}, {{ca.cert.get(), true}}, true},
        {"path through a sent intermediate", leaf.cert.get(), {intermediate.cert.get()}, {{ca.cert.get(), true}}, true},
        {"intermediate missing", leaf.cert.get(), {}, {{ca.cert.get(), true}}, false},
        {"self-signed stranger sent twice", stranger.cert.get(), {stranger.cert.get()}, {{ca.cert.get(), true}}, false},
        {"self-signed stranger, nothing trusted", stranger.cert.get(), {stranger.cert.get()}, {}, false},
        {"pinned leaf", pinned.cert.get(), {}, {{pinned.cert.get(), true}}, true},
        {"revoked leaf", direct.cert.get(), {}, {{ca.cert.get(), true}, {direct.cert.get(), false}}, false},
        {"revoked intermediate",
         leaf.cert.get(),
         {intermediate.cert.get()},
         {{ca.cert.get(), true}, {intermediate.cert.get(), false}},
         false},
        {"sent CA is not trusted", direct.cert.get(), {ca.cert.get()}, {{pinned.cert.get(), true}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_certificate_chain(c.leaf, c.additional, c.selected, log), c.verifies) << c.name;
    const auto text = sink->text();
    EXPECT_NE(text.find("Certificate /CN=direct on revocation list."), std::string::npos);
    EXPECT_NE(text.find("Certificate /CN=stranger not on trusted list."), std::string::npos);
    EXPECT_NE(text.find("Certificate /CN=device failed to verify (revoked): "), std::string::npos);
    EXPECT_NE(text.find("Certificate /CN=stranger failed to verify (trusted): "), std::string::npos);
}

}  // namespace
}  // namespace lumo::kivo
