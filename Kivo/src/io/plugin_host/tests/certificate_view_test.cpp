// The plug-in's view of the certificate store, over a small in-memory store with the store's error category.

#include <lumo/kivo/plugin_host/certificate_view.hpp>

#include <map>
#include <mutex>

#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

namespace sdk = iosdk::v2;

using plugin_host_test::capture_sink;
using plugin_host_test::make_capture_sink;
using plugin_host_test::make_trace_logger;

class store_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "cert"; }
    std::string message(int v) const override {
        static const char* texts[] = {"no error", "not found", "already exists"};
        return v >= 0 && v < 3 ? texts[v] : "(unknown error)";
    }
};
const store_category category_instance;

[[noreturn]] void fail(int v) { throw std::system_error(v, category_instance); }

sdk::guid guid_of(const std::string& der) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
    return sdk::guid::make_named(md, sizeof md, sdk::guid{});
}

// Keys and certificates in maps; trust and slots as the store keeps them.
class memory_store final : public certificate_store_backend {
public:
    const std::error_category& category() const noexcept override { return category_instance; }
    sdk::guid add_private_key(openssl::pkey key, bool) override {
        std::lock_guard lock(mutex_);
        const auto id = private_key_guid(key);
        if (keys_.contains(id)) fail(2);
        keys_[id] = {cert_key_record{id, {}}, std::move(key)};
        return id;
    }
    sdk::guid add_certificate(openssl::x509 cert, bool) override {
        std::lock_guard lock(mutex_);
        const auto id = certificate_guid(cert);
        if (certs_.contains(id)) fail(2);
        certs_[id] = {cert_certificate_record{id, false, std::nullopt, {}}, std::move(cert)};
        return id;
    }
    sdk::guid private_key_guid(const openssl::pkey& key) const override {
        return guid_of(openssl::public_key_to_der(key));
    }
    sdk::guid certificate_guid(const openssl::x509& cert) const override { return guid_of(openssl::x509_to_der(cert)); }
    cert_key_record get_private_key(const sdk::guid& id) const override { return key_at(id).first; }
    cert_certificate_record get_certificate(const sdk::guid& id) const override { return cert_at(id).first; }
    openssl::pkey private_key(const sdk::guid& id) const override {
        return openssl::pkey::share(key_at(id).second.get());
    }
    openssl::x509 certificate(const sdk::guid& id) const override {
        return openssl::x509::copy(cert_at(id).second.get());
    }
    std::vector<cert_key_record> list_private_keys() const override {
        std::vector<cert_key_record> out;
        for (const auto& [id, e] : keys_) out.push_back(e.first);
        return out;
    }
    std::vector<cert_certificate_record> list_certificates() const override {
        std::vector<cert_certificate_record> out;
        for (const auto& [id, e] : certs_) out.push_back(e.first);
        return out;
    }
    void set_certificate_trust(const sdk::guid& id, bool trusted) override { cert_at(id).first.trusted = trusted; }
    void set_certificate_private_key(const sdk::guid& id, const sdk::guid& key) override {
        cert_at(id).first.private_key = key;
    }
    void clear_certificate_private_key(const sdk::guid& id) override { cert_at(id).first.private_key.reset(); }
    bool delete_certificate(const sdk::guid& id) override { return certs_.erase(id) != 0; }
    bool add_slot(const sdk::guid& entry, const sdk::guid& storage, std::string_view slot) override {
        auto& slots = slots_of(entry);
        for (const auto& s : slots)
            if (s.storage == storage && s.name == slot) return false;
        slots.push_back({storage, std::string(slot)});
        return true;
    }
    bool remove_slot(const sdk::guid& entry, const sdk::guid& storage, std::string_view slot) override {
        return std::erase_if(slots_of(entry),
                             [&](const cert_slot& s) { return s.storage == storage && s.name == slot; }) != 0;
    }
    std::size_t purge_slot(const sdk::guid& storage, std::string_view slot) override {
        std::size_t n = 0;
        for (auto& [id, e] : certs_) n += remove_slot(id, storage, slot) ? 1 : 0;
        for (auto& [id, e] : keys_) n += remove_slot(id, storage, slot) ? 1 : 0;
        return n;
    }
    void find_by_slot(const sdk::guid& storage, std::string_view slot, std::vector<sdk::guid>& out) const override {
        const auto scan = [&](const sdk::guid& id, const std::vector<cert_slot>& slots) {
            for (const auto& s : slots)
                if (s.storage == storage && s.name == slot && std::find(out.begin(), out.end(), id) == out.end())
                    out.push_back(id);
        };
        for (const auto& [id, e] : keys_) scan(id, e.first.slots);
        for (const auto& [id, e] : certs_) scan(id, e.first.slots);
    }
    std::vector<std::pair<openssl::x509, bool>> select_certificates(
        const std::vector<cert_condition>& conditions) const override {
        std::vector<std::pair<openssl::x509, bool>> out;
        for (const auto& [id, e] : certs_) {
            const bool selected = std::any_of(conditions.begin(), conditions.end(), [&](const cert_condition& c) {
                return std::all_of(c.begin(), c.end(), [&](const auto& pair) {
                    return std::any_of(e.first.slots.begin(), e.first.slots.end(), [&](const cert_slot& s) {
                        return s.storage == pair.first && s.name == pair.second;
                    });
                });
            });
            if (selected) out.emplace_back(openssl::x509::copy(e.second.get()), e.first.trusted);
        }
        return out;
    }

private:
    std::pair<cert_key_record, openssl::pkey>& key_at(const sdk::guid& id) const {
        const auto it = keys_.find(id);
        if (it == keys_.end()) fail(1);
        return const_cast<std::pair<cert_key_record, openssl::pkey>&>(it->second);
    }
    std::pair<cert_certificate_record, openssl::x509>& cert_at(const sdk::guid& id) const {
        const auto it = certs_.find(id);
        if (it == certs_.end()) fail(1);
        return const_cast<std::pair<cert_certificate_record, openssl::x509>&>(it->second);
    }
    std::vector<cert_slot>& slots_of(const sdk::guid& id) {
        if (const auto it = certs_.find(id); it != certs_.end()) return it->second.first.slots;
        return key_at(id).first.slots;
    }

    std::mutex mutex_;
    std::map<sdk::guid, std::pair<cert_key_record, openssl::pkey>> keys_;
    std::map<sdk::guid, std::pair<cert_certificate_record, openssl::x509>> certs_;
};

openssl::x509 self_signed(const openssl::pkey& key, const char* cn, bool ca) {
    openssl::x509 cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE")) {
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(c, key.get(), EVP_sha256());
    return cert;
}

class certificate_view_test : public ::testing::Test {
protected:
    std::shared_ptr<memory_store> store_ = std::make_shared<memory_store>();
    std::shared_ptr<capture_sink> sink_ = make_capture_sink("%l %v");
    std::shared_ptr<spdlog::logger> logger_ = make_trace_logger("IO:x", sink_);
    const sdk::guid plugin_ = sdk::guid::make_named("p", 1, sdk::guid{});
    io_backend_context_certificate_store view_{store_, logger_, sdk::guid::make_named("a", 1, plugin_), plugin_};
    io_backend_context_certificate_store other_{store_, logger_, sdk::guid::make_named("b", 1, plugin_), plugin_};
};

TEST_F(certificate_view_test, imports_records_and_errors) {
    sdk::io_error error;
    const auto key = openssl::generate_ec_key(NID_X9_62_prime256v1);
    const auto pem = openssl::private_key_to_pem(key);
    const sdk::utility::const_buffer buffer(pem.data(), pem.size());
    const auto id = view_.import_keypair(sdk::cert::encoding::pem, buffer, {}, error);
    ASSERT_EQ(error.code(), 0);
    EXPECT_EQ(view_.import_keypair(sdk::cert::encoding::pem, buffer, {}, error), sdk::guid{});
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(view_.import_keypair(sdk::cert::encoding::pem, buffer, {true, false}, error), id);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(view_.import_keypair(static_cast<sdk::cert::encoding>(5), buffer, {}, error), sdk::guid{});
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(view_.import_certificate(sdk::cert::encoding::der, buffer, {}, error), sdk::guid{});
    EXPECT_EQ(error.code(), 4);

    const auto der = view_.get_private_key_data(id, sdk::cert::encoding::der, error);
    EXPECT_EQ(error.code(), 0);
    EXPECT_GT(der.size(), 0U);
    EXPECT_TRUE(view_.get_private_key_data(id, static_cast<sdk::cert::encoding>(2), error).empty());
    EXPECT_EQ(error.code(), 0);

    const auto unknown = sdk::guid::make_named("none", 4, sdk::guid{});
    const auto meta = view_.get_certificate_metadata(unknown, error);
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(&error.category(), &sdk::cert::certificate_io_error_category());
    EXPECT_EQ(meta.id, sdk::guid{});
    EXPECT_NE(sink_->text().find("trace get_certificate_metadata failed with error code cert:1:not found\n  what(): "),
              std::string::npos);
    view_.delete_certificate(unknown, error);
    EXPECT_EQ(error.code(), 1);
}

TEST_F(certificate_view_test, slots_are_private_or_plugin_wide_and_verification_uses_them) {
    sdk::io_error error;
    const auto key = openssl::generate_ec_key(NID_X9_62_prime256v1);
    const auto pinned = self_signed(key, "peer", false);
    const auto der = openssl::x509_to_der(pinned);
    const auto id = view_.import_certificate(sdk::cert::encoding::der, {der.data(), der.size()}, {}, error);
    ASSERT_EQ(error.code(), 0);
    EXPECT_TRUE(view_.add_slot(id, "peers", false, error));
    EXPECT_FALSE(view_.add_slot(id, "peers", false, error));
    EXPECT_TRUE(view_.add_slot(id, "peers", true, error));
    EXPECT_EQ(view_.find_by_slot("peers", error).size(), 1U);   // listed once although assigned twice
    EXPECT_EQ(other_.find_by_slot("peers", error).size(), 1U);  // through the plug-in-wide assignment
    EXPECT_TRUE(view_.remove_slot(id, "peers", true, error));
    EXPECT_FALSE(view_.remove_slot(id, "peers", true, error));
    EXPECT_EQ(other_.find_by_slot("peers", error).size(), 0U);

    const sdk::utility::const_buffer chain(der.data(), der.size());
    EXPECT_FALSE(view_.verify_certificate(sdk::cert::encoding::der, chain, sdk::cert::slot_filter{}, error));
    EXPECT_FALSE(view_.verify_certificate(sdk::cert::encoding::der, chain, sdk::cert::slot_filter::match_all(), error));
    view_.set_certificate_trust(id, true, error);
    ASSERT_EQ(error.code(), 0);
    EXPECT_TRUE(view_.verify_certificate(sdk::cert::encoding::der, chain, sdk::cert::slot_filter::match_all(), error));
    sdk::cert::slot_filter mine;
    const sdk::cert::slot_filter::condition in_peers{false, sdk::utility::string("peers")};
    mine.add_condition(sdk::utility::data_view<const sdk::cert::slot_filter::condition>(&in_peers, 1));
    EXPECT_TRUE(view_.verify_certificate(sdk::cert::encoding::der, chain, mine, error));
    EXPECT_FALSE(other_.verify_certificate(sdk::cert::encoding::der, chain, mine, error));

    // A truncated second certificate spoils the whole DER chain.
    const std::string broken = der + der.substr(0, der.size() / 2);
    EXPECT_FALSE(view_.verify_certificate(sdk::cert::encoding::der, {broken.data(), broken.size()},
                                          sdk::cert::slot_filter::match_all(), error));
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(view_.purge_slot("peers", false, error), 1U);
    EXPECT_EQ(view_.list_certificates(error).size(), 1U);
}

}  // namespace
}  // namespace lumo::kivo
