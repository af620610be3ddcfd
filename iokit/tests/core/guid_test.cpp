// GUIDs: fixed vectors of the byte form, the name-based algorithm and both parsers.

#include <set>
#include <string>

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_error.hpp>

namespace {

namespace sdk = lumo::iosdk::v2;
using sdk::guid;

std::string text(const guid& g) { return std::string(g.str().view()); }

TEST(Guid, ByteFormSwapsTheFirstFourGroups) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(text(guid::from_bytes(bytes)), "03020100-0504-0706-0908-0a0b0c0d0e0f");
    std::array<unsigned char, 16> same{};
    for (int i = 0; i < 16; ++i) same[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(guid::from_bytes(same), guid::from_bytes(bytes));
}

TEST(Guid, NamedVectorsAreFixedToTheBit) {
    const guid zero(0, 0);
    EXPECT_EQ(text(guid::make_named("abc", 3, zero)), "b01d8779-68c6-576d-c07e-26488c9c9223");
    const guid ns = guid::from_string("00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(text(guid::make_named("abc", 3, ns)), "bf6e58cd-7f6a-52bf-804f-fcdc72d0684c");
    EXPECT_EQ(guid::make_named("", 0, ns), guid::make_named(nullptr, 0, ns));
}

TEST(Guid, VersionAndVariantCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string named = text(guid::make_named(&i, sizeof i, guid(1, 2)));
        EXPECT_EQ(named[14], '5');
        EXPECT_TRUE(named[19] == '8' || named[19] == 'c') << named;
        const std::string random = text(guid::make_random());
        EXPECT_EQ(random[14], '4');
        EXPECT_NE(std::string("89ab").find(random[19]), std::string::npos) << random;
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Guid, StrictParser) {
    const guid expected = guid::from_string("00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_FALSE(expected.is_invalid());
    EXPECT_EQ(expected, guid(0x0011223344556677ull, 0x8899aabbccddeeffull));
    for (const char* accepted : {"{00112233-4455-6677-8899-aabbccddeeff}", "(00112233-4455-6677-8899-AABBCCDDEEFF)",
                                 " 00112233-4455-6677-8899-aabbccddeeff ", "x00112233-4455-6677-8899-aabbccddeeffy"})
        EXPECT_EQ(guid::from_string(accepted), expected) << accepted;
    for (const char* rejected : {"{00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff}",
                                 "001122334-455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
                                 "00112233-4455-6677-8899-aabbcc ddeeff", "", "00112233445566778899aabbccddeeff"})
        EXPECT_TRUE(guid::from_string(rejected).is_invalid()) << rejected;
}

TEST(Guid, FuzzyParserSkipsEverythingButDigits) {
    const guid expected(0x0011223344556677ull, 0x8899aabbccddeeffull);
    for (const char* accepted : {"00112233445566778899AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
                                 "0011 2233 4455 6677 8899 aabb ccdd eeff", "00112233-4455-6677-8899-aabbccddeeff xyz"})
        EXPECT_EQ(guid::from_string_fuzzy(accepted), expected) << accepted;
    for (const char* rejected : {"0x00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeef", ""})
        EXPECT_TRUE(guid::from_string_fuzzy(rejected).is_invalid()) << rejected;
}

TEST(Guid, TextRoundTripsAndExtremes) {
    EXPECT_EQ(text(guid::invalid()), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_EQ(text(guid(0, 0)), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(guid::from_string("ffffffff-ffff-ffff-ffff-ffffffffffff").is_invalid());
    for (int i = 0; i < 16; ++i) {
        const guid g = guid::make_random();
        EXPECT_EQ(guid::from_string(g.str()), g);
    }
}

// A failed random draw must not yield a guid with zeroed fields.
TEST(Guid, FailedRandomDrawIsAnError) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    static RAND_METHOD failing{};
    failing.bytes = [](unsigned char*, int) { return 0; };
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    try {
        (void)guid::make_random();
        ADD_FAILURE() << "no exception";
    } catch (const lumo::openssl_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to generate random bytes: ", 0), 0u) << e.what();
    }
    RAND_set_rand_method(nullptr);
#pragma GCC diagnostic pop
    EXPECT_FALSE(guid::make_random().is_invalid());
}

}  // namespace
