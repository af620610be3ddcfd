#pragma once

// How the web server treats a static file: its Content-Type, whether it may be sent compressed, and for
// how long a browser may cache it. Compiled once from the HTTP content settings; every pattern is
// matched while building, so a lookup is a binary search in a sorted vector.

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

#include <lumo/kivo/server_config/http_config.hpp>

namespace lumo::web::server::http {

using extension_map = boost::container::flat_map<std::string, std::string, std::less<>>;

class content_policy {
public:
    // Compiles `config`; a relative MIME types file is looked up beside `config_path`. Throws
    // std::system_error when that file cannot be opened and std::regex_error for an invalid pattern.
    static content_policy build(const detail::node_config_file& config, const std::filesystem::path& config_path);

    // The type of an extension (no leading dot, case-sensitive), else the fallback type.
    std::string_view content_type_for_extension(std::string_view extension) const;
    bool is_compressible(std::string_view content_type) const;
    // Seconds a client may cache a response of this type.
    std::uint64_t lookup_type(std::string_view content_type) const;

    std::string fallback_type = "application/octet-stream";
    extension_map extension_types;
    bool compression_enabled = true;
    boost::container::flat_set<std::string, std::less<>> uncompressed_types;
    std::uint64_t default_max_age = 0;
    boost::container::flat_map<std::string, std::uint64_t, std::less<>> max_age_by_type;
};

// Extension -> content type from a MIME types file ("type ext ext ...", "#" comment lines). Throws
// std::system_error when the file cannot be opened.
extension_map read_mime_types(const std::filesystem::path& path);

// A content-type pattern ("*" = any run of characters; . ? + [ ] ( ) and \ match themselves) as a
// regular expression that has to match a whole type.
std::regex wildcard_to_regex(std::string_view pattern);

}  // namespace lumo::web::server::http
