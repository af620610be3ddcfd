#pragma once

// Verification of a peer's certificate chain against the certificates selected from the certificate store: the
// selected trusted certificates are the trust anchors, the further certificates the peer sent only help to build
// the path (they are never trusted themselves), and a chain that contains a selected certificate not marked
// trusted is refused as revoked. A trusted certificate may also be the leaf itself (a pinned certificate).

#include <vector>

#include <lumo/utils/openssl/openssl.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

struct selected_certificate {
    const X509* certificate = nullptr;
    bool trusted = false;
};

// True when `leaf` verifies; every refusal is logged on `log` with its reason.
bool verify_certificate_chain(const X509* leaf, const std::vector<const X509*>& additional,
                              const std::vector<selected_certificate>& selected, spdlog::logger& log);

}  // namespace lumo::kivo
