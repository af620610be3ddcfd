#pragma once

// The HTTP content settings ("httpd.json"): MIME types, charsets, compression and client caching of the
// files the web server serves. The file has no "version" and is read by its camelCase keys only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::web::server::http::detail {

struct node_config_file {
    struct client_cache_t {
        std::uint64_t default_ = 68400;  // seconds; "default" is the key
        std::map<std::string, std::uint64_t> overrides;

        friend bool operator==(const client_cache_t&, const client_cache_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<client_cache_t>) {
            namespace c = lumo::kivo::config;
            return c::camel_members(c::keeps("default", &client_cache_t::default_),
                                    c::keeps("overrides", &client_cache_t::overrides));
        }
    };

    struct compression_t {
        bool enable = true;
        std::vector<std::string> blacklist;
        std::vector<std::string> whitelist;

        friend bool operator==(const compression_t&, const compression_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<compression_t>) {
            namespace c = lumo::kivo::config;
            return c::camel_members(c::keeps("enable", &compression_t::enable),
                                    c::keeps("blacklist", &compression_t::blacklist),
                                    c::keeps("whitelist", &compression_t::whitelist));
        }
    };

    struct charset_t {
        std::optional<std::string> default_;  // "default" is the key
        std::map<std::string, std::optional<std::string>> overrides{{"text/*", "utf-8"}};

        friend bool operator==(const charset_t&, const charset_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<charset_t>) {
            namespace c = lumo::kivo::config;
            return c::camel_members(c::keeps("default", &charset_t::default_),
                                    c::keeps("overrides", &charset_t::overrides));
        }
    };

    client_cache_t client_cache;
    compression_t compression;
    charset_t charsets;
    std::string fallback_mime_type = "application/octet-stream";
    std::filesystem::path mime_types_file = "mime.types";
    std::map<std::string, std::string> additional_headers;

    friend bool operator==(const node_config_file&, const node_config_file&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<node_config_file>) {
        namespace c = lumo::kivo::config;
        using n = node_config_file;
        return c::camel_members(c::keeps("client_cache", "clientCache", &n::client_cache),
                                c::keeps("compression", &n::compression), c::keeps("charsets", &n::charsets),
                                c::keeps("fallback_mime_type", "fallbackMimeType", &n::fallback_mime_type),
                                c::keeps("mime_types_file", "mimeTypesFile", &n::mime_types_file),
                                c::keeps("additional_headers", "additionalHeaders", &n::additional_headers));
    }
};

}  // namespace lumo::web::server::http::detail

namespace lumo::kivo {

using http_config = lumo::web::server::http::detail::node_config_file;

// The record reader: fills `target` in place; absent keys keep their values. An additional header whose
// name or value holds CR, LF or NUL is refused ("invalid value") and not kept.
lumo::serialization::read_status read_http_config(const lumo::json& value, http_config& target,
                                                  lumo::serialization::deserialization_context& ctx);

// Reads a whole "httpd.json" document; throws lumo::serialization::exception_with_context whose root frame
// names `node_config_file`. No version is checked.
void read_http_config_document(const lumo::json& document, http_config& target);

// The document: every member under its camelCase key.
lumo::json write_http_config(const http_config& config);

// Parses and reads `file` into `target`. Throws std::system_error when it cannot be opened,
// lumo::json::parse_error for bad JSON, and what `read_http_config_document` throws.
void load_http_config_file(const std::filesystem::path& file, http_config& target);

// Writes the document indented by 4 to `target` through "<target>.tmp" and a rename. Throws std::system_error
// when the file cannot be written, std::filesystem::filesystem_error when the rename fails.
void save_http_config(const http_config& config, const std::filesystem::path& target);

}  // namespace lumo::kivo
