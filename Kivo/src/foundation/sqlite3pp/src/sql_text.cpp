#include <lumo/sqlite3pp/sql_text.hpp>

#include <stdexcept>

namespace lumo::sqlite3pp {

std::string quote_identifier(std::string_view name, std::error_code& ec) {
    ec.clear();
    // Inside brackets nothing can be escaped: a "]" would end the name and let the rest run as SQL.
    if (name.empty() || name.find(']') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('[');
    out.append(name);
    out.push_back(']');
    return out;
}

std::string quote_identifier(std::string_view name) {
    std::error_code ec;
    std::string out = quote_identifier(name, ec);
    if (ec) throw std::invalid_argument("SQL identifier cannot be quoted");
    return out;
}

std::string quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (const char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
    const std::u8string utf8 = path.lexically_normal().u8string();
    std::string text(utf8.begin(), utf8.end());
    std::string out;
    out.reserve(text.size() + 16);
    // A drive letter ("C:") needs an empty authority before it.
    const std::u8string root = path.root_name().u8string();
    out += root.find(u8':') != std::u8string::npos ? "file:/" : "file:";
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += '/';
                break;
            case '%':
                out += "%25";
                break;  // SQLite decodes %HH escapes in the path
            case '#':
                out += "%23";
                break;
            case '?':
                out += "%3f";
                break;
            default:
                out += c;
                break;
        }
    }
    if (!query.empty()) {
        out += '?';
        out.append(query);
    }
    return out;
}

}  // namespace lumo::sqlite3pp
