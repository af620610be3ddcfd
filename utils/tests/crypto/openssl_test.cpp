#include "test_support.hpp"

#include <lumo/utils/openssl/openssl.hpp>
#include <lumo/utils/openssl/x509_info.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <optional>

namespace fs = std::filesystem;
namespace ossl = lumo::openssl;
using kivo_test::quote;
using kivo_test::read_file;
using kivo_test::run;

namespace {

// Three small self-signed certificates made by the command-line tool, shared by the tests.
class OpenSslCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_.emplace("kivo-openssl-");
        dir_ = tmp_->path();
        for (const char* cn : {"one", "two", "three"}) {
            const fs::path key = dir_ / (std::string(cn) + ".key");
            const fs::path crt = dir_ / (std::string(cn) + ".pem");
            const auto r = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                               quote(key) + " -out " + quote(crt) + " -subj /CN=" + cn + " -days 2");
            ASSERT_EQ(r.status, 0) << r.output;
            ASSERT_EQ(
                run("openssl x509 -in " + quote(crt) + " -outform DER -out " + quote(dir_ / (std::string(cn) + ".der")))
                    .status,
                0);
        }
    }
    static void TearDownTestSuite() { tmp_.reset(); }
    static std::string file(const std::string& name) { return read_file(dir_ / name); }
    static std::string cn_of(const ossl::x509& c) {
        const auto entries = ossl::certificate_name_entries(X509_get_subject_name(c.get()));
        return entries.empty() ? std::string() : entries.front().text;
    }
    static fs::path dir_;
    static std::optional<lumo::test::temp_dir> tmp_;
};
fs::path OpenSslCli::dir_;
std::optional<lumo::test::temp_dir> OpenSslCli::tmp_;

}  // namespace

TEST_F(OpenSslCli, PemAndDerChains) {
    const std::string pem = file("one.pem") + file("two.pem") + file("three.pem");
    const auto chain = ossl::x509_chain_from_pem(pem.data(), pem.size());
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(cn_of(chain[0]), "one");
    EXPECT_EQ(cn_of(chain[2]), "three");
    EXPECT_EQ(ERR_peek_error(), 0u);  // the end of the chain is not left as an error
    const std::string none = "no certificate here";
    EXPECT_TRUE(ossl::x509_chain_from_pem(none.data(), none.size()).empty());

    const std::string der = file("one.der") + file("two.der");
    const auto two = ossl::x509_chain_from_der(der.data(), der.size());
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(cn_of(two[1]), "two");
    EXPECT_TRUE(ossl::x509_chain_from_der(der.data(), der.size() - 1).empty());
    EXPECT_TRUE(ossl::x509_chain_from_der(der.data(), 0).empty());

    // Single certificates round-trip through both encodings.
    const auto c = ossl::x509_from_pem(pem.data(), pem.size());
    ASSERT_TRUE(c);
    EXPECT_EQ(ossl::x509_to_der(c), file("one.der"));
    EXPECT_EQ(ossl::x509_to_pem(c), file("one.pem"));
    const std::string one_der = file("one.der");
    EXPECT_TRUE(ossl::x509_from_der(one_der.data(), one_der.size()));
}

TEST_F(OpenSslCli, StoreVerification) {
    const std::string pem = file("one.pem");
    const auto cert = ossl::x509_from_pem(pem.data(), pem.size());
    auto store = ossl::x509_store::make();
    std::error_code ec;
    EXPECT_FALSE(store.verify(cert, ec));
    EXPECT_EQ(ec.category().name(), std::string("OpenSSL Verify"));
    EXPECT_EQ(ec.value(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(ec.message(), X509_verify_cert_error_string(ec.value()));

    EXPECT_FALSE(store.add_certificate(cert));
    EXPECT_TRUE(store.verify(cert, ec));
    EXPECT_EQ(ec.value(), 0);
}

TEST_F(OpenSslCli, EncryptedKeysAreRefusedWithoutPrompt) {
    const fs::path enc = dir_ / "enc.key";
    ASSERT_EQ(
        run("openssl pkey -in " + quote(dir_ / "one.key") + " -aes256 -passout pass:secret -out " + quote(enc)).status,
        0);
    const std::string text = read_file(enc);
    EXPECT_FALSE(ossl::private_key_from_pem(text.data(), text.size()));
    EXPECT_FALSE(ossl::read_private_key_pem_file(enc));
    const std::string plain = file("one.key");
    EXPECT_TRUE(ossl::private_key_from_pem(plain.data(), plain.size()));
    ERR_clear_error();
}

TEST_F(OpenSslCli, Pbkdf2MatchesCommandLine) {
    const auto r =
        run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password -kdfopt salt:NaCl "
            "-kdfopt iter:1000 PBKDF2");
    ASSERT_EQ(r.status, 0) << r.output;
    auto ctx = ossl::make_kdf_context("PBKDF2");
    ossl::param_builder b;
    const std::string pass = "password", salt = "NaCl";
    b.push_utf8_string("digest", "SHA256");
    b.push_octet_string("pass", pass.data(), pass.size());
    b.push_octet_string("salt", salt.data(), salt.size());
    b.push_uint32("iter", 1000);
    const auto out = ossl::kdf_derive(ctx, b.to_params());
    ASSERT_EQ(out.size(), 32u);
    std::string hex;
    for (auto byte : out) hex += fmt::format("{}{:02X}", hex.empty() ? "" : ":", byte);
    EXPECT_EQ(hex, r.output.substr(0, hex.size()));
}

TEST(OpenSsl, KdfErrors) {
    try {
        ossl::make_kdf_context("NO-SUCH-KDF");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown kdf algorithm supplied");
    }
    auto ctx = ossl::make_kdf_context("PBKDF2");
    ossl::param_builder b;
    b.push_uint32("iter", 1000);  // no password and no digest: derivation fails
    EXPECT_THROW(ossl::kdf_derive(ctx, b.to_params()), std::system_error);
    ERR_clear_error();
}

TEST(OpenSsl, KeysRoundTrip) {
    EXPECT_FALSE(ossl::generate_rsa_key(0));
    ERR_clear_error();
    const auto ec = ossl::generate_ec_key(NID_X9_62_prime256v1);
    ASSERT_TRUE(ec);
    EXPECT_TRUE(ossl::generate_ec_key_by_group("P-384"));

    const std::string pem = ossl::private_key_to_pem(ec);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const auto back = ossl::private_key_from_pem(pem.data(), pem.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), ec.get()), 1);

    const std::string der = ossl::private_key_to_der(ec);
    const auto from_der = ossl::private_key_from_der(der.data(), der.size());
    ASSERT_TRUE(from_der);
    EXPECT_EQ(ossl::public_key_to_der(from_der), ossl::public_key_to_der(ec));
    EXPECT_EQ(ossl::public_key_to_pem(ec).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_FALSE(ossl::private_key_from_der("junk", 4));
    EXPECT_TRUE(ossl::public_key_to_der(ossl::pkey()).empty());

    auto shared = ossl::pkey::share(ec.get());
    EXPECT_EQ(shared.get(), ec.get());
    ERR_clear_error();
}

class KeyFiles : public kivo_test::temp_dir_test {};

TEST_F(KeyFiles, PrivateKeyFileIsOwnerOnlyAndAtomic) {
    const auto key = ossl::generate_ec_key(NID_X9_62_prime256v1);
    const fs::path path = dir / "server.key";
    kivo_test::write_file(path, "old world-readable content");
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(ossl::write_private_key_pem_file(path, key));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "server.key.tmp"));
    const auto back = ossl::read_private_key_pem_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);

    EXPECT_FALSE(ossl::read_private_key_pem_file(dir / "missing.key"));
    EXPECT_FALSE(ossl::write_private_key_pem_file(dir / "no-such-dir/x.key", key));
}

TEST(OpenSsl, ErrorTextsAndCategories) {
    ERR_clear_error();
    const lumo::openssl_error e("while testing");
    char text[1024];
    ERR_error_string_n(0, text, sizeof text);
    EXPECT_EQ(std::string(e.what()), std::string("while testing: ") + text);
    EXPECT_EQ(e.code(), 0u);

    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    const unsigned long queued = ERR_peek_last_error();
    const auto code = ossl::last_error_code();
    EXPECT_EQ(code.category().name(), std::string("OpenSSL"));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned int>(code.value())), queued);
    EXPECT_EQ(ERR_peek_last_error(), queued);  // peeking leaves the queue alone
    const lumo::openssl_error taken;
    EXPECT_EQ(taken.code(), queued);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_LE(code.message().size(), 119u);
}
