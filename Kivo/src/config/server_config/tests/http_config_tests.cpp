#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <lumo/kivo/server_config/http_config.hpp>
#include <lumo/test/temp_dir.hpp>

#include <config_failure.hpp>

namespace {

namespace fs = std::filesystem;
using lumo::kivo::http_config;
using lumo::kivo::testing::expect_failure;
using lumo::kivo::testing::failure_context;
using lumo::serialization::error_frame;
using lumo::serialization::error_reason;
using lumo::serialization::exception_with_context;

http_config read_text(const char* text) {
    http_config config;
    lumo::kivo::read_http_config_document(lumo::json::parse(text), config);
    return config;
}

TEST(http_config, defaults_and_members) {
    const http_config defaults;
    EXPECT_EQ(read_text("{}"), defaults);
    EXPECT_EQ(read_text(R"({"version": 7, "unknown": 1})"), defaults);
    EXPECT_EQ(lumo::kivo::write_http_config(defaults).dump(),
              R"({"additionalHeaders":{},"charsets":{"default":null,"overrides":{"text/*":"utf-8"}},)"
              R"("clientCache":{"default":68400,"overrides":{}},)"
              R"("compression":{"blacklist":[],"enable":true,"whitelist":[]},)"
              R"("fallbackMimeType":"application/octet-stream","mimeTypesFile":"mime.types"})");

    // Read by the camelCase keys alone: the snake_case spelling is an unknown key.
    EXPECT_EQ(read_text(R"({"clientCache": {"default": 600}})").client_cache.default_, 600u);
    EXPECT_EQ(read_text(R"({"client_cache": {"default": 600}, "fallback_mime_type": "x/y"})"), defaults);

    EXPECT_TRUE(read_text(R"({"charsets": {"overrides": {}}})").charsets.overrides.empty());
    EXPECT_FALSE(read_text(R"({"charsets": {"default": null}})").charsets.default_.has_value());
    const auto removed = read_text(R"({"charsets": {"default": "utf-8", "overrides": {"text/*": null}}})");
    EXPECT_EQ(removed.charsets.default_, "utf-8");
    ASSERT_EQ(removed.charsets.overrides.size(), 1u);
    EXPECT_FALSE(removed.charsets.overrides.at("text/*").has_value());

    // Everything set survives a write and a read.
    http_config config;
    config.client_cache.overrides = {{"text/*", 60}, {"text/html", 0}};
    config.compression = {false, {"image/*"}, {"image/svg+xml"}};
    config.charsets.default_ = "iso-8859-1";
    config.fallback_mime_type = "text/plain";
    config.mime_types_file = "types/site.types";
    config.additional_headers = {{"X-Frame-Options", "DENY"}};
    const auto document = lumo::kivo::write_http_config(config);
    EXPECT_TRUE(document["clientCache"]["overrides"]["text/*"].is_number_unsigned());
    http_config back;
    lumo::kivo::read_http_config_document(lumo::json::parse(document.dump()), back);
    EXPECT_EQ(back, config);
}

TEST(http_config, error_reports) {
    struct row {
        const char* document;
        error_reason reason;
        std::string_view expected, given, path;
    };
    const row rows[] = {
        {R"([])", error_reason::invalid_type, "object", "array", ""},
        {R"({"clientCache": {"default": -1}})", error_reason::invalid_type, "unsigned integer", "number",
         "client_cache.default"},
        {R"({"clientCache": {"overrides": {"text/*": 1.5}}})", error_reason::invalid_type, "unsigned integer", "number",
         "client_cache.overrides.text/*"},
        {R"({"compression": {"whitelist": ["a", 3]}})", error_reason::invalid_type, "string", "number",
         "compression.whitelist[1]"},
        {R"({"compression": {"enable": "yes"}})", error_reason::invalid_type, "boolean", "string",
         "compression.enable"},
        {R"({"charsets": {"overrides": {"text/*": 1}}})", error_reason::invalid_type, "string", "number",
         "charsets.overrides.text/*"},
        {R"({"charsets": []})", error_reason::invalid_type, "object", "array", "charsets"},
        {R"({"fallbackMimeType": null})", error_reason::invalid_type, "string", "null", "fallback_mime_type"},
        {R"({"mimeTypesFile": 1})", error_reason::invalid_type, "string", "number", "mime_types_file"},
        {R"({"additionalHeaders": {"X-A": "1", "X-B": 2}})", error_reason::invalid_type, "string", "number",
         "additional_headers.X-B"},
        // Texts that would end the header line and start another one are refused.
        {R"({"additionalHeaders": {"X-A": "1", "X-B": "1\r\nSet-Cookie: s=1"}})", error_reason::invalid_value, "",
         "string", "additional_headers.X-B"},
        {R"({"additionalHeaders": {"X-A\nX-C": "1"}})", error_reason::invalid_value, "", "string",
         "additional_headers.X-A\nX-C"},
        {R"({"additionalHeaders": {"X-A": "1\u0000"}})", error_reason::invalid_value, "", "string",
         "additional_headers.X-A"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        http_config config;
        const auto ctx =
            failure_context([&] { lumo::kivo::read_http_config_document(lumo::json::parse(r.document), config); });
        expect_failure(ctx, typeid(lumo::web::server::http::detail::node_config_file),
                       {r.reason, r.expected, r.given, r.path});
    }

    // A failing map keeps the entries added up to the failure, the failing one included.
    http_config config;
    EXPECT_THROW(lumo::kivo::read_http_config_document(
                     lumo::json::parse(R"({"additionalHeaders": {"X-A": "1", "X-B": 2, "X-C": "3"}})"), config),
                 exception_with_context);
    EXPECT_EQ(config.additional_headers.size(), 2u);

    // A refused header is never held, whichever reader met it.
    http_config split;
    EXPECT_THROW(lumo::kivo::read_http_config_document(
                     lumo::json::parse(R"({"additionalHeaders": {"X-A": "1", "X-B": "2\r"}})"), split),
                 exception_with_context);
    EXPECT_EQ(split.additional_headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
    lumo::serialization::deserialization_context ctx;
    http_config nested;
    EXPECT_FALSE(
        lumo::kivo::read_http_config(lumo::json::parse(R"({"additionalHeaders": {"X-B": "\n"}})"), nested, ctx).ok());
    EXPECT_TRUE(nested.additional_headers.empty());
}

TEST(http_config, file_round_trip) {
    const lumo::test::temp_dir dir("kivo_httpd_");
    const auto file = dir / "httpd.json";

    http_config config;
    EXPECT_THROW(lumo::kivo::load_http_config_file(file, config), std::system_error);

    config.client_cache.default_ = 5;
    config.additional_headers = {{"X-Frame-Options", "SAMEORIGIN"}};
    lumo::kivo::save_http_config(config, file);
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, lumo::kivo::write_http_config(config).dump(4));

    http_config loaded;
    lumo::kivo::load_http_config_file(file, loaded);
    EXPECT_EQ(loaded, config);
}

}  // namespace
