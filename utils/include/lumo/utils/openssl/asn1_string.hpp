#pragma once

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace lumo::openssl {

// The text of an ASN.1 string in UTF-8, whatever its ASN.1 string type.
// Throws std::runtime_error "ASN1_STRING_to_UTF8 failed".
inline std::string asn1_string_to_utf8(const ASN1_STRING* s) {
    unsigned char* buf = nullptr;
    const int n = ASN1_STRING_to_UTF8(&buf, s);
    if (n < 0) throw std::runtime_error("ASN1_STRING_to_UTF8 failed");
    std::string text(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
    return text;
}

}  // namespace lumo::openssl
