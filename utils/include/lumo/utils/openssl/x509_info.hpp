#pragma once

#include <lumo/utils/openssl/openssl.hpp>

#include <openssl/bn.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumo::openssl {

struct x509_name_entry {
    std::string field;  // short name of the attribute type, e.g. CN
    std::string text;   // value in UTF-8
    friend bool operator==(const x509_name_entry&, const x509_name_entry&) = default;
};

// none (JSON null), one text, or a list of texts.
using x509_extension_value = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct x509_certificate_info {
    std::int32_t version = 0;
    std::string serial_number;
    std::string signature_algorithm;
    std::string signature_hash_algorithm;
    std::int32_t signature_bits = 0;
    std::vector<x509_name_entry> issuer;
    std::vector<x509_name_entry> subject;
    std::optional<std::chrono::system_clock::time_point> valid_from;
    std::optional<std::chrono::system_clock::time_point> valid_to;
    std::map<std::string, x509_extension_value> extensions;
    std::string public_key;   // Base64 of the DER SubjectPublicKeyInfo
    std::string fingerprint;  // SHA-1 of the DER certificate, "AB:CD:..."
};

// Throws on malformed certificates (see the implementation for the messages).
x509_certificate_info collect_certificate_info(const x509& cert);
std::vector<x509_name_entry> certificate_name_entries(const X509_NAME* name);
std::map<std::string, x509_extension_value> certificate_extensions(const x509& cert);
std::string certificate_fingerprint(const x509& cert);
std::string bignum_to_decimal(const BIGNUM* bn);

}  // namespace lumo::openssl
