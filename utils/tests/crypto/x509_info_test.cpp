#include "test_support.hpp"

#include <lumo/utils/openssl/x509_info.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <sstream>

namespace fs = std::filesystem;
namespace ossl = lumo::openssl;
using kivo_test::quote;
using kivo_test::read_file;
using kivo_test::run;

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

std::string name_line(const std::vector<ossl::x509_name_entry>& entries) {
    std::vector<std::string> parts;
    for (const auto& e : entries) parts.push_back(e.field + " = " + e.text);
    return join(parts, ", ");
}

// The way the command-line tool prints validity times: "Dec  7 18:36:20 2026 GMT".
std::string tool_time(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
    return buf;
}

std::string after_equals(std::string s) {
    s = s.substr(s.find('=') + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class CertificateInfo : public kivo_test::temp_dir_test {
protected:
    ossl::x509 make_cert(const std::string& extra_args, const std::string& subject = "/CN=kivo") {
        const fs::path crt = dir / "cert.pem";
        const auto r = run("openssl req -x509 -utf8 -nodes -days 30 -keyout " + quote(dir / "cert.key") + " -out " +
                           quote(crt) + " -subj " + quote(subject) + " " + extra_args);
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string pem = read_file(crt);
        return ossl::x509_from_pem(pem.data(), pem.size());
    }
    std::string tool(const std::string& args) {
        return run("openssl x509 -in " + quote(dir / "cert.pem") + " " + args).output;
    }
};

}  // namespace

TEST_F(CertificateInfo, AgreesWithCommandLineText) {
    const auto cert = make_cert(
        "-newkey rsa:2048 -sha256 -set_serial 4660 "
        "-addext keyUsage=critical,digitalSignature,keyEncipherment "
        "-addext subjectAltName=DNS:host,IP:127.0.0.1 "
        "-addext basicConstraints=critical,CA:FALSE "
        "-addext 1.2.3.4=DER:0500 "
        "-addext 1.3.6.1.4.1.311.2.1.21=DER:0500",
        "/CN=kivo test/OU=one/OU=two/O=L\xc3\xbcmo");
    ASSERT_TRUE(cert);
    const auto info = ossl::collect_certificate_info(cert);
    const std::string text = tool("-noout -text -nameopt oneline,-esc_msb");

    EXPECT_EQ(info.version, 2);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_EQ(info.serial_number, "4660");
    EXPECT_NE(text.find("Serial Number: 4660 (0x1234)"), std::string::npos);
    EXPECT_EQ(info.signature_algorithm, "rsaEncryption");
    EXPECT_EQ(info.signature_hash_algorithm, "SHA256");
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_EQ(info.signature_bits, 2048);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);

    ASSERT_EQ(info.subject.size(), 4u);
    EXPECT_EQ(info.subject[1], (ossl::x509_name_entry{"OU", "one"}));
    EXPECT_EQ(info.subject[2], (ossl::x509_name_entry{"OU", "two"}));
    EXPECT_EQ(info.subject[3].text, "L\xc3\xbcmo");
    EXPECT_EQ(info.issuer, info.subject);
    EXPECT_NE(text.find("Subject: " + name_line(info.subject) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: " + name_line(info.issuer) + "\n"), std::string::npos);

    ASSERT_TRUE(info.valid_from && info.valid_to);
    EXPECT_NE(text.find("Not Before: " + tool_time(*info.valid_from)), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : " + tool_time(*info.valid_to)), std::string::npos);

    using list = std::vector<std::string>;
    const auto& ext = info.extensions;
    ASSERT_TRUE(ext.count("keyUsage"));
    EXPECT_EQ(std::get<list>(ext.at("keyUsage")), (list{"digitalSignature", "keyEncipherment"}));
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
    const auto san = std::get<list>(ext.at("subjectAltName"));
    EXPECT_EQ(san, (list{"DNS:host", "IP Address:127.0.0.1"}));
    EXPECT_NE(text.find(join(san, ", ")), std::string::npos);
    EXPECT_EQ(std::get<list>(ext.at("basicConstraints")), (list{"CA:FALSE"}));
    const auto skid = std::get<std::string>(ext.at("subjectKeyIdentifier"));
    ASSERT_EQ(skid.size(), 59u) << skid;
    for (std::size_t i = 0; i < skid.size(); ++i) {
        EXPECT_TRUE(i % 3 == 2 ? skid[i] == ':' : std::isxdigit(static_cast<unsigned char>(skid[i])) != 0) << skid;
    }
    EXPECT_NE(text.find(skid), std::string::npos);
    // An object without a NID is left out; one with a NID but no decoder is present as none.
    EXPECT_EQ(ext.size(), 6u);
    ASSERT_TRUE(ext.count("msCodeInd"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ext.at("msCodeInd")));

    EXPECT_EQ(info.fingerprint, after_equals(tool("-noout -fingerprint -sha1")));
    EXPECT_EQ(info.fingerprint.size(), 59u);

    std::string pubkey = tool("-noout -pubkey");
    std::string body;
    std::istringstream lines(pubkey);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    EXPECT_EQ(info.public_key, body);
}

TEST_F(CertificateInfo, SerialNumbersZeroAndNegative) {
    const struct {
        const char* serial;
        const char* expected;
    } rows[] = {{"0", "0"}, {"-5", "-5"}, {"123456789012345678901234567890", "123456789012345678901234567890"}};
    for (const auto& r : rows) {
        const auto cert = make_cert(std::string("-newkey ec -pkeyopt ec_paramgen_curve:P-256 -set_serial ") + r.serial);
        ASSERT_TRUE(cert);
        const auto info = ossl::collect_certificate_info(cert);
        EXPECT_EQ(info.serial_number, r.expected);
        EXPECT_EQ(info.signature_algorithm, "id-ecPublicKey");
        EXPECT_EQ(info.signature_bits, 256);
        ASSERT_EQ(info.subject.size(), 1u);
        EXPECT_EQ(info.subject[0].field, "CN");
    }
}

TEST(CertificateInfoErrors, EmptyCertificateIsRefused) {
    EXPECT_THROW(ossl::collect_certificate_info(ossl::x509()), std::runtime_error);
}
