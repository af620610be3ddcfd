#include <lumo/kivo/plugin_host/certificate_verification.hpp>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <spdlog/logger.h>

namespace lumo::kivo {
namespace {

void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using stack_ptr = openssl::unique_handle<STACK_OF(X509), &free_stack>;
using store_ctx_ptr = openssl::unique_handle<X509_STORE_CTX, &X509_STORE_CTX_free>;

std::string subject_of(const X509* cert) {
    char buffer[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
    return buffer;
}

bool same_certificate(const X509* a, const X509* b) { return X509_cmp(a, b) == 0; }

}  // namespace

bool verify_certificate_chain(const X509* leaf, const std::vector<const X509*>& additional,
                              const std::vector<selected_certificate>& selected, spdlog::logger& log) {
    if (leaf == nullptr) return false;
    const std::string name = subject_of(leaf);
    auto store = openssl::x509_store::make();
    std::vector<const X509*> revoked;
    bool any_trusted = false;
    for (const auto& s : selected) {
        if (s.certificate == nullptr) continue;
        if (!s.trusted) {
            revoked.push_back(s.certificate);
            continue;
        }
        if (X509_STORE_add_cert(store.get(), const_cast<X509*>(s.certificate)) != 1) {
            const auto code = ERR_peek_last_error();
            ERR_clear_error();
            // The same certificate selected twice is no failure.
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                log.debug("Couldn't add additional certificate to x509_store: {}:{}", code,
                          ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "");
                return false;
            }
        }
        any_trusted = true;
    }
    for (const X509* r : revoked) {
        if (same_certificate(r, leaf)) {
            log.debug("Certificate {} on revocation list.", name);
            return false;
        }
    }
    if (!any_trusted) {
        log.debug("Certificate {} not on trusted list.", name);
        return false;
    }
    stack_ptr untrusted(sk_X509_new_null());
    if (!untrusted) throw std::bad_alloc();
    for (const X509* c : additional)
        if (c != nullptr && sk_X509_push(untrusted.get(), const_cast<X509*>(c)) <= 0) throw std::bad_alloc();
    store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (X509_STORE_CTX_init(ctx.get(), store.get(), const_cast<X509*>(leaf), untrusted.get()) != 1) {
        const auto code = ERR_get_error();
        log.debug("Certificate {} failed to verify (trusted): {}:{}", name, code,
                  ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "");
        return false;
    }
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx.get()) != 1) {
        const int code = X509_STORE_CTX_get_error(ctx.get());
        log.debug("Certificate {} failed to verify (trusted): {}:{}", name, code, X509_verify_cert_error_string(code));
        return false;
    }
    // A revoked certificate anywhere on the path that was built refuses the chain.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        const X509* element = sk_X509_value(chain, i);
        for (const X509* r : revoked) {
            if (same_certificate(r, element)) {
                log.debug("Certificate {} failed to verify (revoked): {}:{}", name, X509_V_ERR_CERT_REVOKED,
                          X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED));
                return false;
            }
        }
    }
    return true;
}

}  // namespace lumo::kivo
