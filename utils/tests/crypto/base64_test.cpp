#include <lumo/utils/encoding/base64.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using lumo::utils::base64_decode;
using lumo::utils::base64_decoder;
using lumo::utils::base64_encode;
using lumo::utils::base64_encoder;

TEST(Base64, EncodeAndDecodeTable) {
    struct row {
        std::string bytes;
        std::string text;
    };
    const row rows[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\xfb\xff\xfe", 3), "+//+"},
        {std::string("\x00\x00\x00\x00\x00\x00", 6), "AAAAAAAA"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(base64_encode(r.bytes), r.text) << r.text;
        if (!r.text.empty()) {
            EXPECT_EQ(base64_decode(r.text), r.bytes) << r.text;
        }
    }
}

TEST(Base64, DecodeLenientForms) {
    EXPECT_EQ(base64_decode("Q==="), std::string("\x40", 1));
    // '=' inside the text counts as zero bits and does not shorten the output.
    EXPECT_EQ(base64_decode("AA==AAAA"), std::string(6, '\0'));
    // A blank is not an error: it decodes as value 0.
    EXPECT_EQ(base64_decode("QU JDQ=="), std::string("\x41\x40\x09\x0d", 4));
}

TEST(Base64, DecodeRejectsIncompleteGroups) {
    for (const char* text : {"", "QQ", "QUJDQ", "QU JD"}) {
        try {
            base64_decode(text);
            ADD_FAILURE() << "no error for '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not enough data");
        }
    }
}

TEST(Base64, StreamingSplitsGiveSameResult) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37) & 0xFF);
    const std::string text = base64_encode(bytes);
    // Every split point of a short prefix, plus a three-way split of the whole.
    for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 300u}) {
        const std::string part = bytes.substr(0, len);
        const std::string expected = base64_encode(part);
        for (std::size_t cut = 0; cut <= len; ++cut) {
            base64_encoder e;
            e.update(part.data(), cut);
            e.update(part.data() + cut, len - cut);
            e.finish();
            EXPECT_EQ(e.output, expected) << len << "/" << cut;

            base64_decoder d;
            const std::size_t tcut = std::min(cut, expected.size());
            d.update(expected.data(), tcut);
            d.update(expected.data() + tcut, expected.size() - tcut);
            d.finish();
            EXPECT_EQ(d.output, part) << len << "/" << cut;
        }
    }
    base64_encoder e;
    e.update(bytes.data(), 1);
    e.update(bytes.data() + 1, 2);
    e.update(bytes.data() + 3, bytes.size() - 3);
    e.finish();
    EXPECT_EQ(e.output, text);

    base64_decoder d;
    d.update("QU", 2);
    d.update("JD", 2);
    d.finish();
    EXPECT_EQ(d.output, "ABC");
}

TEST(Base64, Unpadded) {
    EXPECT_EQ(lumo::utils::base64_encode_unpadded(std::string("A")), "QQ");
    EXPECT_EQ(lumo::utils::base64_encode_unpadded(std::string("ABC")), "QUJD");
}
