#include <lumo/kivo/http/content_policy.hpp>

#include <lumo/utils/fs/platform.hpp>

#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace lumo::web::server::http {

namespace {

constexpr std::string_view blanks = " \t\n\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string_view bare_type(std::string_view type) { return type.substr(0, type.find(';')); }

bool full_match(const std::regex& re, std::string_view text) { return std::regex_match(text.begin(), text.end(), re); }

bool any_match(const std::vector<std::regex>& patterns, std::string_view text) {
    for (const auto& re : patterns)
        if (full_match(re, text)) return true;
    return false;
}

// The directory part of the settings file's path: everything up to its last separator, kept.
std::filesystem::path directory_of(const std::filesystem::path& file) {
    const std::string text = file.string();
    const auto slash = text.find_last_of('/');
    return slash == std::string::npos ? std::filesystem::path() : std::filesystem::path(text.substr(0, slash + 1));
}

}  // namespace

extension_map read_mime_types(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(lumo::utils::last_error_code(), "open " + path.string());
    extension_map result;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto gap = text.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        const std::string type(text.substr(0, gap));
        std::string_view rest = trim(text.substr(gap));
        while (!rest.empty()) {
            const auto end = rest.find_first_of(" \t");
            const std::string_view word = rest.substr(0, end);
            if (!word.empty()) result.insert_or_assign(std::string(word), type);
            if (end == std::string_view::npos) break;
            rest = rest.substr(end + 1);
        }
    }
    return result;
}

std::regex wildcard_to_regex(std::string_view pattern) {
    std::string escaped;
    escaped.reserve(pattern.size() * 2);
    for (char c : pattern) {
        switch (c) {
            case '.':
            case '?':
            case '+':
            case '[':
            case ']':
            case '(':
            case ')':
            case '\\':
                escaped += '\\';
                escaped += c;
                break;
            case '*':
                escaped += ".*";
                break;
            default:
                escaped += c;
        }
    }
    return std::regex(escaped, std::regex::ECMAScript | std::regex::optimize);
}

content_policy content_policy::build(const detail::node_config_file& config, const std::filesystem::path& config_path) {
    content_policy policy;
    policy.fallback_type = config.fallback_mime_type;
    policy.extension_types = read_mime_types(directory_of(config_path) / config.mime_types_file);
    policy.compression_enabled = config.compression.enable;
    policy.default_max_age = config.client_cache.default_;

    std::vector<std::regex> blacklist, whitelist;
    for (const auto& p : config.compression.blacklist) blacklist.push_back(wildcard_to_regex(p));
    for (const auto& p : config.compression.whitelist) whitelist.push_back(wildcard_to_regex(p));
    std::vector<std::pair<std::regex, std::uint64_t>> cache_rules;
    for (const auto& [pattern, seconds] : config.client_cache.overrides)
        cache_rules.emplace_back(wildcard_to_regex(pattern), seconds);
    std::vector<std::pair<std::regex, std::optional<std::string>>> charset_rules;
    for (const auto& [pattern, charset] : config.charsets.overrides)
        charset_rules.emplace_back(wildcard_to_regex(pattern), charset);

    for (auto& [extension, type] : policy.extension_types) {
        const bool has_parameters = type.find(';') != std::string::npos;
        const std::string bare(trim(bare_type(type)));
        if (any_match(blacklist, bare) && !any_match(whitelist, bare)) policy.uncompressed_types.insert(bare);
        for (const auto& [re, seconds] : cache_rules)
            if (full_match(re, bare)) policy.max_age_by_type.insert_or_assign(bare, seconds);
        std::optional<std::string> charset;
        if (!has_parameters && config.charsets.default_) charset = config.charsets.default_;
        for (const auto& [re, value] : charset_rules)
            if (full_match(re, bare)) charset = value;
        if (charset) type = bare + "; charset=" + *charset;
    }
    return policy;
}

std::string_view content_policy::content_type_for_extension(std::string_view extension) const {
    const auto it = extension_types.find(extension);
    return it != extension_types.end() ? std::string_view(it->second) : std::string_view(fallback_type);
}

bool content_policy::is_compressible(std::string_view content_type) const {
    if (!compression_enabled) return false;
    return !uncompressed_types.contains(bare_type(content_type));
}

std::uint64_t content_policy::lookup_type(std::string_view content_type) const {
    const auto it = max_age_by_type.find(bare_type(content_type));
    return it != max_age_by_type.end() ? it->second : default_max_age;
}

}  // namespace lumo::web::server::http
