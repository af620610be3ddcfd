#include <lumo/utils/openssl/x509_info.hpp>

#include <lumo/utils/encoding/base64.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/openssl/asn1_string.hpp>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <climits>
#include <new>
#include <stdexcept>

namespace lumo::openssl {
namespace {

std::string short_name_or_unknown(int nid) {
    const char* sn = OBJ_nid2sn(nid);
    return sn != nullptr ? std::string(sn) : std::string("unknown");
}

std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) throw std::invalid_argument("invalid time format");
    return std::chrono::system_clock::time_point(std::chrono::seconds(utils::make_utc_time(tm)));
}

// Frees decoded extension data with whichever release the method offers.
void free_extension_data(const X509V3_EXT_METHOD* method, void* data) {
    if (data == nullptr) return;
    if (method->it != nullptr)
        ASN1_item_free(static_cast<ASN1_VALUE*>(data), ASN1_ITEM_ptr(method->it));
    else if (method->ext_free != nullptr)
        method->ext_free(data);
}

x509_extension_value extension_value(X509_EXTENSION* ext) {
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
    if (method == nullptr) return std::monostate{};

    const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(raw);
    const long length = ASN1_STRING_length(raw);
    void* data = nullptr;
    if (method->it != nullptr)
        data = ASN1_item_d2i(nullptr, &p, length, ASN1_ITEM_ptr(method->it));
    else if (method->d2i != nullptr)
        data = method->d2i(nullptr, &p, length);
    if (data == nullptr) return std::monostate{};

    x509_extension_value value;
    try {
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_key_usage && method->usr_data != nullptr) {
            std::vector<std::string> names;
            const auto* bits = static_cast<const ASN1_BIT_STRING*>(data);
            for (const auto* entry = static_cast<const BIT_STRING_BITNAME*>(method->usr_data); entry->lname != nullptr;
                 ++entry) {
                if (ASN1_BIT_STRING_get_bit(bits, entry->bitnum) != 0) names.emplace_back(entry->sname);
            }
            value = std::move(names);
        } else if (method->i2s != nullptr) {
            if (char* text = method->i2s(const_cast<X509V3_EXT_METHOD*>(method), data)) {
                value = std::string(text);
                OPENSSL_free(text);
            }
        } else if (method->i2v != nullptr) {
            if (STACK_OF(CONF_VALUE)* list = method->i2v(const_cast<X509V3_EXT_METHOD*>(method), data, nullptr)) {
                std::vector<std::string> texts;
                for (int i = 0; i < sk_CONF_VALUE_num(list); ++i) {
                    const CONF_VALUE* v = sk_CONF_VALUE_value(list, i);
                    if (v->name == nullptr)
                        texts.emplace_back(v->value != nullptr ? v->value : "");
                    else if (v->value == nullptr)
                        texts.emplace_back(v->name);
                    else
                        texts.push_back(fmt::format("{}:{}", v->name, v->value));
                }
                sk_CONF_VALUE_pop_free(list, X509V3_conf_free);
                value = std::move(texts);
            }
        }
    } catch (...) {
        free_extension_data(method, data);
        throw;
    }
    free_extension_data(method, data);
    return value;
}

}  // namespace

std::string bignum_to_decimal(const BIGNUM* bn) {
    char* text = BN_bn2dec(bn);
    if (text == nullptr) throw std::bad_alloc();
    std::string s(text);
    OPENSSL_free(text);
    return s;
}

std::vector<x509_name_entry> certificate_name_entries(const X509_NAME* name) {
    std::vector<x509_name_entry> entries;
    const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (entry == nullptr) continue;
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        if (nid == NID_undef) continue;
        x509_name_entry e;
        e.text = asn1_string_to_utf8(X509_NAME_ENTRY_get_data(entry));
        e.field = OBJ_nid2sn(nid);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::map<std::string, x509_extension_value> certificate_extensions(const x509& cert) {
    std::map<std::string, x509_extension_value> map;
    const int count = X509_get_ext_count(cert.get());
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        if (ext == nullptr) continue;
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid == NID_undef) continue;
        map[OBJ_nid2sn(nid)] = extension_value(ext);
    }
    return map;
}

std::string certificate_fingerprint(const x509& cert) {
    const std::string der = x509_to_der(cert);
    unsigned char md[SHA_DIGEST_LENGTH];
    digest_context ctx = make_digest_context();
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw openssl_error("failed to initialize hashing context");
    if (EVP_DigestUpdate(ctx.get(), der.data(), der.size()) != 1) throw openssl_error("failed to digest more data");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw openssl_error("failed to finalize digest");

    std::string out;
    out.reserve(59);
    for (unsigned int i = 0; i < len; ++i) {
        if (i != 0) out += ':';
        out += fmt::format("{:02X}", md[i]);
    }
    return out;
}

x509_certificate_info collect_certificate_info(const x509& cert) {
    int digest_nid = NID_undef;
    int pkey_nid = NID_undef;
    if (!cert || X509_get_signature_info(cert.get(), &digest_nid, &pkey_nid, nullptr, nullptr) != 1)
        throw std::runtime_error("X509_get_signature_info() failed");

    x509_certificate_info info;
    info.version = static_cast<std::int32_t>(X509_get_version(cert.get()));

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    if (serial == nullptr) throw std::bad_alloc();
    try {
        info.serial_number = bignum_to_decimal(serial);
    } catch (...) {
        BN_free(serial);
        throw;
    }
    BN_free(serial);

    info.signature_algorithm = short_name_or_unknown(pkey_nid);
    info.signature_hash_algorithm = short_name_or_unknown(digest_nid);

    pkey key(X509_get_pubkey(cert.get()));
    info.signature_bits = key ? EVP_PKEY_get_bits(key.get()) : 0;

    info.issuer = certificate_name_entries(X509_get_issuer_name(cert.get()));
    info.subject = certificate_name_entries(X509_get_subject_name(cert.get()));
    info.valid_from = to_time_point(X509_get0_notBefore(cert.get()));
    info.valid_to = to_time_point(X509_get0_notAfter(cert.get()));
    info.extensions = certificate_extensions(cert);
    info.public_key = utils::base64_encode(public_key_to_der(key));
    info.fingerprint = certificate_fingerprint(cert);
    return info;
}

}  // namespace lumo::openssl
