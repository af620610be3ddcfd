#pragma once

// The certificate a TLS listener serves: its configured files, else the first certificate with a key in the
// listener's slot of the certificate store, else a new self-signed one put into that slot.

#include <lumo/kivo/certificates/store.hpp>
#include <lumo/kivo/webserver/listener_info.hpp>

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// The namespace of every listener slot in the certificate store.
lumo::iosdk::v2::guid listener_certificate_slot_id() noexcept;
// "<address>:<port>", IPv6 without brackets.
std::string listener_slot_name(const boost::asio::ip::address& address, std::uint16_t port);

// Fills in the two paths of `info` as far as it can; failures of the store or of generation are thrown.
void choose_listener_certificate(listener_info& info, lumo::iosdk::v2::cert::store& store, spdlog::logger& log);
// A new key and self-signed certificate, trusted, linked and assigned to the listener's slot: its GUID.
lumo::iosdk::v2::guid create_listener_certificate(const boost::asio::ip::address& address, std::uint16_t port,
                                                  lumo::iosdk::v2::cert::store& store);
// X.509 v3, random serial, C=de CN=velmo, ten years, SHA-256 over `key`. Throws std::system_error (category
// "OpenSSL") naming the failing step.
lumo::openssl::x509 make_self_signed_listener_certificate(EVP_PKEY* key);

}  // namespace lumo::kivo
