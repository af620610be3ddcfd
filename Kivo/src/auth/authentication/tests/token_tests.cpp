#include <sys/stat.h>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "test_support.hpp"

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using auth_test::realm_config;
using auth_test::run;

namespace {

constexpr v2::guid alice_id{1, 1};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string b64(std::string_view s) { return base64url_encode(s); }

// A token with the given header and payload, signed by `key`.
std::string forge(const token_key& key, const std::string& header, const std::string& payload) {
    const std::string signing_input = b64(header) + "." + b64(payload);
    return signing_input + "." + b64(key.sign_bytes(signing_input));
}

void expect_refused(const token_key& key, const std::string& token, std::int64_t now, const char* why) {
    EXPECT_ANY_THROW(key.verify(token, now)) << why;
}

}  // namespace

TEST(Tokens, RoundTripAndAnIndependentVerifier) {
    auth_test::manager_fixture f;
    auto m = f.make();
    const std::string token = m->create_token("internal", alice_id, "sec", 60);
    const auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9");
    const lumo::json payload = m->token_signing_key().verify(token);
    EXPECT_EQ(payload["realm"], "internal");
    EXPECT_EQ(payload["security_token"], "sec");
    EXPECT_EQ(payload["user_guid"], std::string(alice_id.str().c_str()));
    EXPECT_EQ(payload["exp"].get<std::int64_t>(), payload["iat"].get<std::int64_t>() + 60);

    // openssl checks the signature over the raw signing input, with r||s turned into DER.
    std::string raw;
    ASSERT_TRUE(base64url_decode(parts[2], raw));
    ASSERT_EQ(raw.size(), 64u);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    write_file(f.dir / "sig.der", std::string_view(reinterpret_cast<char*>(der), der_len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    write_file(f.dir / "input.txt", parts[0] + "." + parts[1]);
    write_file(f.dir / "pub.pem", m->token_signing_key().public_key_pem());
    const std::string d = f.dir.path().string();
    EXPECT_EQ(sh("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig.der " + d +
                 "/input.txt >/dev/null 2>&1"),
              0);
    write_file(f.dir / "input.txt", parts[0] + "." + parts[1] + "x");
    EXPECT_NE(sh("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig.der " + d +
                 "/input.txt >/dev/null 2>&1"),
              0);

    // create refuses what would make a token nobody can be checked against.
    EXPECT_THROW(m->create_token("", alice_id, "sec", 60), std::invalid_argument);
    EXPECT_THROW(m->create_token("internal", v2::guid{}, "sec", 60), std::invalid_argument);
    EXPECT_THROW(m->create_token("internal", alice_id, "", 60), std::invalid_argument);
    // Without a validity no "exp"; an enormous one saturates.
    EXPECT_FALSE(
        m->token_signing_key().verify(m->create_token("internal", alice_id, "sec", std::nullopt)).contains("exp"));
    const auto far = m->token_signing_key().verify(m->create_token("internal", alice_id, "sec", INT64_MAX));
    EXPECT_EQ(far["exp"].get<std::int64_t>(), INT64_MAX);
}

TEST(Tokens, RefusalTable) {
    auth_test::manager_fixture f, other;
    auto m = f.make();
    auto m2 = other.make();
    const token_key& key = m->token_signing_key();
    const std::int64_t now = 2'000'000'000;
    const std::string good = key.create("r", alice_id, "sec", 100, now);
    ASSERT_NO_THROW(key.verify(good, now));
    const auto parts = split(good);
    std::string payload;
    ASSERT_TRUE(base64url_decode(parts[1], payload));

    expect_refused(key, forge(key, R"({"alg":"none","typ":"JWT"})", payload), now, "alg none");
    expect_refused(key, forge(key, R"({"alg":"HS256","typ":"JWT"})", payload), now, "alg HS256");
    expect_refused(key, forge(key, R"({"alg":"ES384","typ":"JWT"})", payload), now, "alg ES384");
    expect_refused(key, forge(key, R"({"typ":"JWT"})", payload), now, "no alg");
    expect_refused(key, forge(key, R"({"alg":null})", payload), now, "alg null");
    expect_refused(key, parts[0] + "." + parts[1] + ".", now, "no signature");
    expect_refused(key, parts[0] + "." + parts[1], now, "two segments");
    expect_refused(key, good + ".x", now, "four segments");
    expect_refused(key, parts[0] + "." + parts[1] + "." + parts[2] + "AA", now, "signature too long");
    expect_refused(key, parts[0] + "." + parts[1] + "." + parts[2].substr(0, 40), now, "signature too short");
    expect_refused(key, parts[0] + "." + parts[1] + "." + parts[2] + "=", now, "padding");
    expect_refused(key, good + std::string(9000, 'A'), now, "oversize");
    for (std::size_t i : {std::size_t{0}, parts[0].size() + 3, good.size() - 3}) {
        std::string flipped = good;
        flipped[i] = flipped[i] == 'A' ? 'B' : 'A';
        expect_refused(key, flipped, now, "flipped byte");
    }
    // r = 0 and r = the group order are out of range.
    {
        std::string zero(64, '\0');
        expect_refused(key, parts[0] + "." + parts[1] + "." + b64(zero), now, "r=0");
    }
    expect_refused(m2->token_signing_key(), good, now, "other manager's token");
    expect_refused(key, good, now + 101, "expired");
    expect_refused(key, good, now - 1, "before iat/nbf");
    expect_refused(key, forge(key, R"({"alg":"ES256","typ":"JWT"})", R"({"nbf":2000000010})"), now, "nbf");
    expect_refused(key, forge(key, R"({"alg":"ES256","typ":"JWT"})", R"({"exp":1.5e9})"), now, "float exp");
    expect_refused(key, forge(key, R"({"alg":"ES256","typ":"JWT"})", R"(["not an object"])"), now, "array payload");
    EXPECT_NO_THROW(key.verify(forge(key, R"({"alg":"ES256"})", R"({"exp":2000000000})"), now)) << "exp == now";
}

TEST(Tokens, VerifyTokenChecksTheUserInTheRealm) {
    auth_test::manager_fixture f;
    auto m = f.make();
    ASSERT_FALSE([&] {
        std::error_code ec;
        m->load_realm("r", "auth_test_realm", std::nullopt, std::nullopt, realm_config(1), 0, false, ec);
        return ec;
    }());
    const auto user = run(m->verify_token(m->create_token("r", alice_id, "alice-token", 60), false));
    EXPECT_EQ(user.username, "alice");
    EXPECT_EQ(user.groups.size(), 2u) << "token logins list all groups";
    try {
        run(m->verify_token(m->create_token("r", alice_id, "old-token", 60), false));
        ADD_FAILURE();
    } catch (const v2::io_exception& e) {
        EXPECT_STREQ(e.what(), "invalid credentials");
    }
    EXPECT_THROW(run(m->verify_token(m->create_token("gone", alice_id, "alice-token", 60), false)), std::system_error);
    const token_key& key = m->token_signing_key();
    try {
        run(m->verify_token(forge(key, R"({"alg":"ES256"})", R"({"realm":5,"security_token":"x"})"), false));
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(authentication_manager_errc::invalid_token_claim));
        EXPECT_NE(std::string(e.what()).find("invalid type for realm in auth token"), std::string::npos);
    }
    try {
        run(m->verify_token(forge(key, R"({"alg":"ES256"})", R"({"realm":"r","security_token":"x"})"), false));
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing user_guid in auth token"), std::string::npos);
    }
    // "user" wins over "user_guid".
    const auto by_name = run(m->verify_token(
        forge(
            key, R"({"alg":"ES256"})",
            R"({"realm":"r","user":"bob","user_guid":"00000000-0000-0001-0000-000000000001","security_token":"bob-token"})"),
        false));
    EXPECT_EQ(by_name.username, "bob");
}

TEST(Tokens, KeyLifecycle) {
    lumo::test::temp_dir dir;
    auto logger = auth_test::quiet_logger();
    const auto path = dir / "token-privkey.pem";
    const token_key first = token_key::load_or_create(dir, *logger);
    ASSERT_TRUE(first.valid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(path).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    // The key survives a restart: a token from before verifies after.
    const std::string token = first.create("r", alice_id, "s", 60);
    const token_key second = token_key::load_or_create(dir, *logger);
    EXPECT_EQ(second.public_key_pem(), first.public_key_pem());
    EXPECT_NO_THROW(second.verify(token));

    // A file without a usable key is kept aside, and a new key replaces it.
    write_file(path, "not a key");
    const token_key third = token_key::load_or_create(dir, *logger);
    EXPECT_TRUE(third.valid());
    EXPECT_EQ(read_file(dir / "token-privkey.pem.invalid"), "not a key");
    EXPECT_THROW(third.verify(token), token_error);

    // A stored P-256 key works as well.
    ASSERT_EQ(
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path.string() + " 2>/dev/null"), 0);
    const token_key p256 = token_key::load_or_create(dir, *logger);
    ASSERT_TRUE(p256.valid());
    EXPECT_NO_THROW(p256.verify(p256.create("r", alice_id, "s", 60)));

    // A key file that exists but cannot be opened is an error, not a reason to replace the key.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_THROW(token_key::load_or_create(dir, *logger), std::exception);
}
