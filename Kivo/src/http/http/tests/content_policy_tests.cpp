#include <lumo/kivo/http/content_policy.hpp>

#include <gtest/gtest.h>
#include <lumo/test/temp_dir.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using lumo::web::server::http::content_policy;
using node_config = lumo::web::server::http::detail::node_config_file;

namespace {

class ContentPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("kivo_policy_");
        dir_ = tmp_->path();
        write_types("text/html html htm\ntext/csv csv\nimage/png png\nimage/svg+xml svg\n");
    }
    void TearDown() override { tmp_.reset(); }

    void write_types(const std::string& text, const std::string& name = "mime.types") {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    content_policy build(const node_config& config = {}) { return content_policy::build(config, dir_ / "httpd.json"); }

    std::optional<lumo::test::temp_dir> tmp_;
    fs::path dir_;
};

TEST_F(ContentPolicyTest, ContentTypesWithCharsetRules) {
    struct row {
        const char* types;            // MIME map, empty for the default one
        const char* default_charset;  // nullptr: none
        bool csv_rule_without_charset;
        const char* extension;
        const char* expected;
    };
    const row rows[] = {
        {"", nullptr, false, "html", "text/html; charset=utf-8"},
        {"", nullptr, false, "htm", "text/html; charset=utf-8"},
        {"", nullptr, false, "png", "image/png"},
        {"", nullptr, false, "HTML", "application/octet-stream"},
        {"", nullptr, false, "", "application/octet-stream"},
        {"", nullptr, true, "csv", "text/csv"},
        {"", "iso-8859-1", false, "png", "image/png; charset=iso-8859-1"},
        {"text/html;level=1 html\n", "utf-16", false, "html", "text/html; charset=utf-8"},
        {"text/html;charset=x html\n", nullptr, false, "html", "text/html; charset=utf-8"},
        {"text/html html\ntext/x-html html\n", nullptr, false, "html", "text/x-html; charset=utf-8"},
        {"text/plain txt # note\n", nullptr, false, "#", "text/plain; charset=utf-8"},
        {"  # comment\n\n   \nimage/gif\nimage/png png\n", nullptr, false, "gif", "application/octet-stream"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.types) + " / " + r.extension);
        if (*r.types) write_types(r.types);
        node_config config;
        if (r.default_charset) config.charsets.default_ = r.default_charset;
        if (r.csv_rule_without_charset) config.charsets.overrides["text/csv"] = std::nullopt;
        EXPECT_EQ(build(config).content_type_for_extension(r.extension), r.expected);
        write_types("text/html html htm\ntext/csv csv\nimage/png png\nimage/svg+xml svg\n");
    }
}

TEST_F(ContentPolicyTest, ParameterOfTheMapKeepsTypeWithoutMatchingRule) {
    write_types("text/html;level=1 html\n");
    node_config config;
    config.charsets.default_ = "utf-8";
    config.charsets.overrides.clear();
    EXPECT_EQ(build(config).content_type_for_extension("html"), "text/html;level=1");
}

TEST_F(ContentPolicyTest, CompressionBlacklistAndWhitelist) {
    node_config config;
    config.compression.blacklist = {"image/*"};
    config.compression.whitelist = {"image/svg+xml"};
    const auto policy = build(config);
    EXPECT_FALSE(policy.is_compressible("image/png"));
    EXPECT_TRUE(policy.is_compressible("image/svg+xml"));
    EXPECT_TRUE(policy.is_compressible("text/html; charset=utf-8"));
    EXPECT_TRUE(policy.is_compressible("application/json"));
    config.compression.enable = false;
    EXPECT_FALSE(build(config).is_compressible("text/html"));
}

TEST_F(ContentPolicyTest, ClientCacheLastPatternInByteOrderWins) {
    node_config config;
    config.client_cache.overrides = {{"*", 0}, {"image/*", 604800}};
    const auto policy = build(config);
    EXPECT_EQ(policy.lookup_type("image/png"), 604800u);
    EXPECT_EQ(policy.lookup_type("text/html; charset=utf-8"), 0u);
    EXPECT_EQ(policy.lookup_type("application/json"), 68400u);
    EXPECT_EQ(policy.lookup_type("text/html ;charset=utf-8"), 68400u);
}

TEST_F(ContentPolicyTest, PatternsAreLiteralExceptStarAndRegexOperators) {
    EXPECT_TRUE(std::regex_match("image/svg+xml", lumo::web::server::http::wildcard_to_regex("image/svg+xml")));
    EXPECT_FALSE(std::regex_match("imageXsvg", lumo::web::server::http::wildcard_to_regex("image.svg")));
    EXPECT_TRUE(std::regex_match("text/css", lumo::web::server::http::wildcard_to_regex("text/html|text/css")));
    EXPECT_FALSE(std::regex_match("xtext/html", lumo::web::server::http::wildcard_to_regex("text/*")));
    node_config config;
    config.compression.blacklist = {"a{"};
    EXPECT_THROW(build(config), std::regex_error);
}

TEST_F(ContentPolicyTest, MimeTypesFileLocation) {
    write_types("text/x-site site\n", "types/site.types");
    node_config config;
    config.mime_types_file = "types/site.types";
    EXPECT_EQ(build(config).content_type_for_extension("site"), "text/x-site; charset=utf-8");
    config.mime_types_file = dir_ / "types/site.types";
    EXPECT_EQ(content_policy::build(config, "/nonexistent/httpd.json").content_type_for_extension("site"),
              "text/x-site; charset=utf-8");
    config.mime_types_file = "missing.types";
    EXPECT_THROW(build(config), std::system_error);
}

}  // namespace
