#include "failing_random.hpp"

#include <lumo/utils/crypto/guid.hpp>
#include <lumo/utils/crypto/password_generator.hpp>
#include <lumo/utils/openssl/openssl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

TEST(GuidText, ParseAndFormat) {
    const auto g = lumo::guid::parse("01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(g.data1, 0x01234567u);
    EXPECT_EQ(g.data2, 0x89ABu);
    EXPECT_EQ(g.data3, 0xCDEFu);
    EXPECT_EQ(g.data4[0], 0x01);
    EXPECT_EQ(g.data4[7], 0xEF);
    EXPECT_EQ(g.to_string(), "01234567-89ab-cdef-0123-456789abcdef");
    // Any one character on each side is accepted for the 38-character form.
    EXPECT_EQ(lumo::guid::parse("{01234567-89AB-CDEF-0123-456789ABCDEF}"), g);
    EXPECT_EQ(lumo::guid::parse("x01234567-89ab-cdef-0123-456789abcdefy"), g);
    EXPECT_EQ(lumo::guid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidText, RejectsMalformedText) {
    for (const char* text : {"01234567-89AB-CDEF-0123-456789ABCDE", "01234567-89AB-CDEF-0123-456789ABCDEF0",
                             "01234567x89AB-CDEF-0123-456789ABCDEF", "0123456g-89AB-CDEF-0123-456789ABCDEF",
                             "01234567-89AB-CDEF-0123-456789ABCDE ", ""}) {
        try {
            lumo::guid::parse(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid GUID");
        }
    }
}

TEST(GuidText, RandomAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string s = lumo::guid::make_random().to_string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_EQ(lumo::guid::parse(s).to_string(), s);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

namespace {

struct class_counts {
    std::size_t lower = 0, upper = 0, digits = 0, symbols = 0;
};

class_counts count_classes(const std::string& s) {
    class_counts c;
    for (unsigned char ch : s) {
        if (std::islower(ch))
            ++c.lower;
        else if (std::isupper(ch))
            ++c.upper;
        else if (std::isdigit(ch))
            ++c.digits;
        else if (std::ispunct(ch))
            ++c.symbols;
        else
            ADD_FAILURE() << "unexpected character " << int(ch);
    }
    return c;
}

}  // namespace

TEST(PasswordGenerator, LengthsAndClassMinimums) {
    using opts = lumo::utils::password_generator::options;
    struct row {
        opts o;
        std::size_t length;
        class_counts min;
        bool only_lower;
    };
    const row rows[] = {
        {{8, 1, 1, 1, 1}, 12, {1, 1, 1, 1}, false}, {{0, 0, 0, 0, 0}, 6, {1, 1, 1, 1}, false},
        {{9, 1, 1, 1, 1}, 13, {1, 1, 1, 1}, false}, {{10, 0, 5, 0, 0}, 15, {5, 0, 0, 0}, true},
        {{2, 3, 3, 3, 3}, 18, {3, 3, 3, 3}, false},
    };
    for (const auto& r : rows) {
        lumo::utils::password_generator gen(r.o);
        std::set<std::string> seen;
        for (int i = 0; i < 50; ++i) {
            const std::string p = gen.generate();
            ASSERT_EQ(p.size(), r.length);
            const auto c = count_classes(p);
            EXPECT_GE(c.lower, r.min.lower) << p;
            EXPECT_GE(c.upper, r.min.upper) << p;
            EXPECT_GE(c.digits, r.min.digits) << p;
            EXPECT_GE(c.symbols, r.min.symbols) << p;
            if (r.only_lower) {
                EXPECT_EQ(c.lower, p.size()) << p;
            }
            seen.insert(p);
        }
        EXPECT_GT(seen.size(), 45u);
    }
}

TEST(PasswordGenerator, PoolKeepsItsClasses) {
    lumo::utils::password_generator gen({8, 1, 1, 1, 1});
    EXPECT_EQ(gen.pool().size(), 156u);
    EXPECT_EQ(lumo::utils::password_generator::symbol_set().size(), 32u);
    EXPECT_EQ(gen.pool().substr(0, 4), "aabb");
}

TEST(RandomValues, DrawsAreUnbiasedAndInRange) {
    // Over a range that does not divide 2^8, a plain modulo of a random byte would favour
    // the low values by a tenth; rejection sampling keeps all counts close.
    std::map<char, int> hist;
    for (int i = 0; i < 260000; ++i) {
        const char c = lumo::openssl::random_in_range('a', 'z');
        ASSERT_GE(c, 'a');
        ASSERT_LE(c, 'z');
        ++hist[c];
    }
    EXPECT_EQ(hist.size(), 26u);
    for (const auto& [c, n] : hist) EXPECT_NEAR(n, 10000, 500) << c;  // about 5 standard deviations
    for (int i = 0; i < 1000; ++i) ASSERT_LE(lumo::openssl::random_index(2), 2u);
    EXPECT_EQ(lumo::openssl::random_index(0), 0u);
}

TEST(RandomValues, FailedDrawRaisesAnError) {
    lumo::utils::password_generator gen({8, 1, 1, 1, 1});
    kivo_test::failing_random failing;
    EXPECT_THROW(lumo::openssl::random_value<std::uint32_t>(), lumo::openssl_error);
    EXPECT_THROW(lumo::guid::make_random(), lumo::openssl_error);
    EXPECT_THROW(gen.generate(), lumo::openssl_error);
}
