// The certificate store on real files: GUIDs from content, entry and metadata files, trust moves, slots and
// reloading.

#include <lumo/kivo/certificates/store.hpp>
#include <lumo/test/temp_dir.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

namespace cert = lumo::iosdk::v2::cert;
using lumo::iosdk::v2::guid;

std::shared_ptr<spdlog::logger> quiet() {
    return std::make_shared<spdlog::logger>("certs", std::make_shared<spdlog::sinks::null_sink_mt>());
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

lumo::openssl::x509 self_signed(EVP_PKEY* key) {
    lumo::openssl::x509 c(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
    X509_set_pubkey(c.get(), key);
    X509_sign(c.get(), key, EVP_sha256());
    return c;
}

TEST(certificate_guid, digest_layout) {
    unsigned char digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(0x10 + i);
    EXPECT_STREQ(cert::guid_from_sha1(digest).str().c_str(), "10111213-1415-5617-8018-1a1b1c1d1e1f");
    digest[9] = 0xFF;
    EXPECT_STREQ(cert::guid_from_sha1(digest).str().c_str(), "10111213-1415-5617-c018-1a1b1c1d1e1f");
    EXPECT_EQ(cert::certificate_error_category().name(), std::string("cert"));
    EXPECT_EQ(cert::make_error_code(cert::errc::not_found).message(), "not found");
    EXPECT_EQ(std::error_code(1000, cert::certificate_error_category()).message(), "(unknown error)");
}

TEST(certificate_store, entries_files_metadata_trust_and_reload) {
    lumo::test::temp_dir dir;
    const auto root = dir / "certs";
    const guid slot_ns(0xf6b28daed82c493aull, 0xa902c94c6bc0e1b8ull);
    guid key_id, cert_id;
    {
        cert::store store(root, quiet(), nullptr, true);
        auto key = lumo::openssl::generate_ec_key_by_group("prime256v1");
        auto certificate = self_signed(key.get());
        const guid expected_cert = cert::certificate_sha1(certificate.get());
        key_id = store.add_private_key(lumo::openssl::pkey::share(key.get()), "");
        EXPECT_EQ(key_id, cert::key_sha1(key.get()));
        // The same key again: refused.
        try {
            store.add_private_key(lumo::openssl::pkey::share(key.get()), "again");
            ADD_FAILURE();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), cert::make_error_code(cert::errc::already_exists));
        }
        cert_id = store.add_certificate(std::move(certificate), "");
        EXPECT_EQ(cert_id, expected_cert);
        const std::string id_text = cert_id.str().c_str();
        const auto revoked = root / "revoked" / (id_text + ".pem");
        EXPECT_TRUE(std::filesystem::exists(revoked));
        EXPECT_EQ(
            slurp(root / "revoked" / (id_text + ".meta.json")),
            "{\n    \"assignedSlots\": [],\n    \"name\": \"\",\n    \"privateKeyId\": null,\n    \"storageGuid\": \"" +
                id_text + "\",\n    \"version\": 0\n}");
        const auto key_file = root / "keys" / (std::string(key_id.str().c_str()) + ".pem");
        EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_NE(slurp(key_file).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

        store.set_certificate_trust(cert_id, true);
        EXPECT_FALSE(std::filesystem::exists(revoked));
        EXPECT_TRUE(std::filesystem::exists(root / "trusted" / (id_text + ".pem")));
        store.set_certificate_private_key(cert_id, key_id);
        EXPECT_TRUE(store.add_slot(cert_id, slot_ns, "::1:8443"));
        EXPECT_FALSE(store.add_slot(cert_id, slot_ns, "::1:8443"));
        EXPECT_THROW(store.get_certificate(key_id), std::system_error);
        EXPECT_THROW(store.get_private_key(cert_id), std::system_error);
    }
    // A new store on the same root finds everything again, with the same GUIDs.
    cert::store reloaded(root, quiet(), nullptr, true);
    EXPECT_EQ(reloaded.find_by_slot(slot_ns, "::1:8443"), std::vector<guid>{cert_id});
    EXPECT_TRUE(reloaded.find_by_slot(slot_ns, "::1:8444").empty());
    const auto c = reloaded.get_certificate(cert_id);
    EXPECT_TRUE(c.trusted);
    EXPECT_EQ(c.private_key_id, key_id);
    EXPECT_EQ(reloaded.get_private_key(key_id).used_by, std::set<guid>{cert_id});
}

TEST(certificate_store, unreadable_entries_are_skipped) {
    lumo::test::temp_dir dir;
    std::filesystem::create_directories(dir / "certs" / "keys");
    std::ofstream(dir / "certs" / "keys" / "junk.pem") << "junk";
    std::ofstream(dir / "certs" / "keys" / "notes.tmp") << "ignored";
    cert::store store(dir / "certs", quiet(), nullptr, true);
    EXPECT_TRUE(store.find_by_slot(guid(), "").empty());
}

}  // namespace
