#include "failing_random.hpp"
#include "test_support.hpp"

#include <lumo/utils/crypto/argon2.hpp>

#include <gtest/gtest.h>

#include <cstring>

using lumo::utils::argon2_hasher;
using lumo::utils::argon2_variant;

namespace {

const std::uint8_t fixed_salt[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// The reference command-line tool's encoded hash for the same inputs.
std::string reference_hash(const std::string& password, const char* variant, unsigned t, unsigned log2_m, unsigned p,
                           const char* version) {
    const auto r = kivo_test::run("printf '%s' " + kivo_test::quote(password) + " | argon2 0123456789abcdef -" +
                                  variant + " -t " + std::to_string(t) + " -m " + std::to_string(log2_m) + " -p " +
                                  std::to_string(p) + " -l 32 -v " + version + " -e");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string hash_part(const std::string& phc) { return phc.substr(phc.rfind('$') + 1); }

}  // namespace

TEST(Argon2, MatchesReferenceToolForServerParameters) {
    const argon2_hasher h{argon2_variant::argon2id, 19, 65536, 3, 1};
    const auto derived = h.derive("hunter2 \xc3\xa4", fixed_salt);
    ASSERT_EQ(derived.size(), 32u);
    EXPECT_EQ(h.to_phc_string(fixed_salt, derived), reference_hash("hunter2 \xc3\xa4", "id", 3, 16, 1, "13"));
}

TEST(Argon2, VariantsAndVersionsMatchReferenceTool) {
    struct row {
        argon2_variant variant;
        const char* flag;
        std::uint32_t version;
        const char* version_flag;
        std::uint32_t lanes;
        const char* prefix;
    };
    const row rows[] = {
        {argon2_variant::argon2i, "i", 16, "10", 1, "$argon2i$m=1024,t=2,p=1$"},
        {argon2_variant::argon2d, "d", 19, "13", 2, "$argon2d$v=19$m=1024,t=2,p=2$"},
        {static_cast<argon2_variant>(7), "id", 19, "13", 1, "$argon2id$v=19$m=1024,t=2,p=1$"},
    };
    for (const auto& r : rows) {
        const argon2_hasher h{r.variant, r.version, 1024, 2, r.lanes};
        const std::string phc = h.to_phc_string(fixed_salt, h.derive("pw", fixed_salt));
        EXPECT_EQ(phc.rfind(r.prefix, 0), 0u) << phc;
        EXPECT_EQ(hash_part(phc), hash_part(reference_hash("pw", r.flag, 2, 10, r.lanes, r.version_flag))) << phc;
    }
}

TEST(Argon2, HashHasPhcFormWithFreshSalt) {
    const argon2_hasher h{argon2_variant::argon2id, 19, 65536, 3, 1};
    const std::string a = h.hash("secret");
    const std::string b = h.hash("secret");
    auto phc_form = [](const std::string& s) {
        const std::string prefix = "$argon2id$v=19$m=65536,t=3,p=1$";
        if (s.size() != 97 || s.rfind(prefix, 0) != 0 || s[prefix.size() + 22] != '$') return false;
        const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string rest = s.substr(prefix.size());
        rest.erase(22, 1);
        return rest.find_first_not_of(b64) == std::string::npos;
    };
    EXPECT_TRUE(phc_form(a)) << a;
    EXPECT_EQ(a.size(), 97u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(phc_form(h.hash("")));  // an empty password is hashed like any other
}

TEST(Argon2, SecretChangesTheHashOnlyWhenGiven) {
    const argon2_hasher h{argon2_variant::argon2id, 19, 1024, 1, 1};
    const auto plain = h.derive("pw", fixed_salt);
    EXPECT_EQ(h.derive("pw", fixed_salt, ""), plain);
    EXPECT_NE(h.derive("pw", fixed_salt, "pepper"), plain);
}

TEST(Argon2, RefusedParametersAndFailedSalt) {
    const argon2_hasher too_little_memory{argon2_variant::argon2id, 19, 1, 1, 1};
    EXPECT_THROW(too_little_memory.derive("pw", fixed_salt), std::system_error);
    const argon2_hasher no_lanes{argon2_variant::argon2id, 19, 1024, 1, 0};
    EXPECT_THROW(no_lanes.hash("pw"), std::system_error);

    const argon2_hasher h{argon2_variant::argon2id, 19, 1024, 1, 1};
    kivo_test::failing_random failing;
    try {
        h.hash("pw");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to generate salt");
    }
}

TEST(Argon2, VerifyAcceptsReferenceHashesAndOwnHashes) {
    // Small costs keep the test quick; the reference tool writes the PHC strings the verifier must read.
    for (const char* version : {"13", "10"}) {
        for (const char* variant : {"id", "i", "d"}) {
            const std::string phc = reference_hash("pa ss", variant, 2, 10, 2, version);
            EXPECT_TRUE(lumo::utils::argon2_verify(phc, "pa ss")) << phc;
            EXPECT_FALSE(lumo::utils::argon2_verify(phc, "pa sS")) << phc;
        }
    }
    argon2_hasher hasher{argon2_variant::argon2id, 19, 1024, 1, 1};
    const std::string own = hasher.hash("secret", "pepper");
    EXPECT_TRUE(lumo::utils::argon2_verify(own, "secret", "pepper"));
    EXPECT_FALSE(lumo::utils::argon2_verify(own, "secret"));
}

TEST(Argon2, VerifyRefusesMalformedAndUnboundedStrings) {
    const std::string good = reference_hash("x", "id", 1, 10, 1, "13");
    ASSERT_TRUE(lumo::utils::argon2_verify(good, "x"));
    const std::string tail = good.substr(good.find("$", good.find("p=")));  // "$salt$hash"
    for (const std::string& bad : {
             std::string(),
             std::string("plain"),
             "$argon2x$v=19$m=1024,t=1,p=1" + tail,
             "$argon2id$v=20$m=1024,t=1,p=1" + tail,
             "$argon2id$v=19$m=4194304,t=1,p=1" + tail,  // 4 GiB: beyond the bound
             "$argon2id$v=19$m=1024,t=100000,p=1" + tail,
             "$argon2id$v=19$m=1024,t=0,p=1" + tail,
             "$argon2id$v=19$m=1024,t=1,p=1,x=2" + tail,
             "$argon2id$v=19$m=1024,t=1" + tail,
             "$argon2id$v=19$m=99999999999,t=1,p=1" + tail,
             "$argon2id$v=19$m=1024,t=1,p=1$AAAA$" + hash_part(good),  // salt too short
             good + "A",                                               // hash with a stray character
             good.substr(0, good.size() - 1) + "!",
             good + "$extra",
         }) {
        EXPECT_FALSE(lumo::utils::argon2_verify(bad, "x")) << bad;
    }
}
