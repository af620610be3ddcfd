#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace lumo::kivo {

namespace fs = std::filesystem;

static_assert(sizeof(wchar_t) == sizeof(char32_t), "patterns are matched as code points");

namespace {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF); false on any fault.
bool decode_utf8(std::string_view text, std::u32string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= text.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

// File names need not be UTF-8: a faulty byte becomes U+FFFD, which no pattern text can hold.
std::wstring path_text(std::string_view text) {
    std::wstring out;
    std::u32string decoded;
    if (decode_utf8(text, decoded)) return std::wstring(decoded.begin(), decoded.end());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xFFFD));
    }
    return out;
}

bool is_line_end(char32_t c) { return c == U'\n' || c == U'\r'; }

// White space other than line ends.
bool is_blank(char32_t c) {
    switch (c) {
        case U' ':
        case U'\t':
        case U'\v':
        case U'\f':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_text_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f';
}

class pattern_parser {
public:
    explicit pattern_parser(const std::u32string& text) : s_(text) {}

    std::optional<std::vector<detail::file_pattern_grammar_result>> parse() {
        std::vector<detail::file_pattern_grammar_result> results;
        while (true) {
            if (!comment() && !blank_line()) {
                detail::file_pattern_grammar_result r;
                if (!pattern_line(r)) return std::nullopt;
                results.push_back(std::move(r));
            }
            if (at_end()) return results;
            if (!line_end()) return std::nullopt;
        }
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    char32_t peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
    bool at_line_end_or_end() const { return at_end() || is_line_end(s_[i_]); }

    bool line_end() {
        if (peek() == U'\r') {
            ++i_;
            if (peek() == U'\n') ++i_;
            return true;
        }
        if (peek() == U'\n') {
            ++i_;
            return true;
        }
        return false;
    }

    bool comment() {
        std::size_t j = i_;
        while (j < s_.size() && is_blank(s_[j])) ++j;
        if (j >= s_.size() || s_[j] != U'#') return false;
        while (j < s_.size() && !is_line_end(s_[j])) ++j;
        i_ = j;
        return true;
    }

    bool blank_line() {
        std::size_t j = i_;
        while (j < s_.size() && is_blank(s_[j])) ++j;
        if (j < s_.size() && !is_line_end(s_[j])) return false;
        i_ = j;
        return true;
    }

    bool pattern_line(detail::file_pattern_grammar_result& r) {
        const std::size_t start = i_;
        if (peek() == U'!') {
            r.negated = true;
            ++i_;
        }
        if (peek() == U'/') {
            r.anchored = true;
            ++i_;
        } else {
            r.floating = true;
        }
        std::u32string output;
        bool any = false;
        while (!at_line_end_or_end()) {
            if (!(spaces(output) || text(output) || double_star(output, r) || star(output) || slashes(output, r)))
                break;
            any = true;
        }
        if (!any) {
            i_ = start;
            return false;
        }
        if (output == U".*") {
            r.pattern = output;
            return true;
        }
        std::u32string pattern;
        if (r.anchored) pattern += U'^';
        if (r.floating) pattern += U".*";
        pattern += output;
        pattern += U"(/.*)?$";
        r.pattern = std::move(pattern);
        return true;
    }

    bool spaces(std::u32string& out) {
        if (at_end() || !is_blank(peek())) return false;
        while (!at_end() && is_blank(peek())) out.push_back(s_[i_++]);
        return true;
    }

    bool text(std::u32string& out) {
        bool any = false;
        while (!at_end()) {
            const char32_t c = peek();
            if (c == U'\\') {
                const char32_t n = peek(1);
                if (i_ + 1 < s_.size() &&
                    (n == U']' || n == U'[' || n == U'?' || n == U'\\' || n == U'#' || n == U'!' || is_blank(n))) {
                    out.push_back(n);
                    i_ += 2;
                    any = true;
                    continue;
                }
            }
            switch (c) {
                case U'(':
                    out += U"\\(";
                    break;
                case U')':
                    out += U"\\)";
                    break;
                case U'{':
                    out += U"\\{";
                    break;
                case U'}':
                    out += U"\\}";
                    break;
                case U'.':
                    out += U"\\.";
                    break;
                case U'?':
                    out += U".";
                    break;
                case U' ':
                case U'/':
                case U'*':
                case U'\r':
                case U'\n':
                    return any;
                default:
                    out.push_back(c);
                    break;
            }
            ++i_;
            any = true;
        }
        return any;
    }

    bool double_star(std::u32string& out, detail::file_pattern_grammar_result& r) {
        if (peek() == U'/' && peek(1) == U'*' && peek(2) == U'*') {
            i_ += 3;
            while (true) {
                if (peek() == U'/' && peek(1) == U'*' && peek(2) == U'*')
                    i_ += 3;
                else if (peek() == U'/' && peek(1) == U'*')
                    i_ += 2;
                else
                    break;
            }
            r.floating = true;
            if (peek() == U'/') {
                ++i_;
                out += U"((/.*/)|/)";
            } else {
                out += U"/.*";
            }
            return true;
        }
        if (peek() == U'*' && peek(1) == U'*') {
            i_ += 2;
            out += U".*";
            return true;
        }
        return false;
    }

    bool star(std::u32string& out) {
        if (peek() != U'*') return false;
        ++i_;
        out += U"[^/]*";
        return true;
    }

    bool slashes(std::u32string& out, detail::file_pattern_grammar_result& r) {
        if (peek() != U'/') return false;
        std::size_t j = i_;
        while (j < s_.size() && s_[j] == U'/') ++j;
        std::size_t k = j;
        while (k < s_.size() && is_blank(s_[k])) ++k;
        if (k >= s_.size() || is_line_end(s_[k])) {
            r.directory_only = true;
            i_ = k;
            return true;
        }
        out.append(s_, i_, j - i_);
        i_ = j;
        return true;
    }

    const std::u32string& s_;
    std::size_t i_ = 0;
};

std::wstring to_wide(const std::u32string& s) { return std::wstring(s.begin(), s.end()); }

constexpr auto regex_flags = std::regex_constants::ECMAScript | std::regex_constants::__polynomial;

ignore_pattern compile(const detail::file_pattern_grammar_result& r) {
    ignore_pattern p;
    p.text = r.pattern;
    p.anchored = r.anchored;
    p.floating = r.floating;
    p.directory_only = r.directory_only;
    p.negated = r.negated;
    p.expression.assign(to_wide(r.pattern), regex_flags);
    static constexpr std::u32string_view tail = U"(/.*)?$";
    std::u32string directory = r.pattern;
    if (directory.size() >= tail.size() && directory.compare(directory.size() - tail.size(), tail.size(), tail) == 0)
        directory.replace(directory.size() - tail.size(), tail.size(), U"$");
    p.directory_expression.assign(to_wide(directory), regex_flags);
    return p;
}

bool is_prefix_of(const fs::path& prefix, const fs::path& path) {
    auto pi = prefix.begin();
    auto qi = path.begin();
    for (; pi != prefix.end(); ++pi, ++qi) {
        if (pi->empty() && std::next(pi) == prefix.end()) break;  // a trailing separator
        if (qi == path.end() || *pi != *qi) return false;
    }
    return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return is_prefix_of(a, b) && is_prefix_of(b, a); }

}  // namespace

namespace detail {

std::optional<std::vector<file_pattern_grammar_result>> parse_pattern_lines(std::string_view text) {
    std::u32string decoded;
    if (!decode_utf8(text, decoded)) return std::nullopt;
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && is_text_space(decoded[begin])) ++begin;
    while (end > begin && is_text_space(decoded[end - 1])) --end;
    const std::u32string body = decoded.substr(begin, end - begin);
    return pattern_parser(body).parse();
}

}  // namespace detail

bool ignore_pattern::accepts(const std::wstring& relative, bool is_directory) const {
    if (!std::regex_match(relative, expression)) return false;
    if (!directory_only || is_directory) return true;
    // Inside a matching directory: some ancestor of the path matches the pattern without its tail.
    for (std::size_t slash = relative.find(L'/'); slash != std::wstring::npos; slash = relative.find(L'/', slash + 1))
        if (std::regex_match(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(slash),
                             directory_expression))
            return true;
    return false;
}

ignore_patterns::ignore_patterns(std::filesystem::path base) : base_path(base.lexically_normal()) {}

bool ignore_patterns::from_lines(std::string_view text) {
    std::size_t lines = 1;
    std::size_t line_bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (++lines > max_lines) return false;
            line_bytes = 0;
        } else if (++line_bytes > max_line_bytes) {
            return false;
        }
    }
    try {
        auto parsed = detail::parse_pattern_lines(text);
        if (!parsed) return false;
        std::vector<ignore_pattern> compiled;
        compiled.reserve(parsed->size());
        for (const auto& r : *parsed) compiled.push_back(compile(r));
        for (auto& p : compiled) patterns.push_back(std::move(p));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ignore_patterns::load_file(const std::filesystem::path& file, std::error_code& ec) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ec = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
        return;
    }
    // A file beyond the line limits is refused without reading all of it.
    constexpr std::size_t most = max_lines * (max_line_bytes + 2);
    std::string text(most + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > most || !from_lines(text)) ec = std::make_error_code(std::errc::invalid_argument);
}

bool ignore_patterns::is_ignored_relative(std::string_view relative, bool is_directory) const {
    if (patterns.empty()) return false;
    const std::wstring text = path_text(relative);
    bool taken = false;
    for (const auto& p : patterns) {
        if (p.negated) continue;
        if (p.accepts(text, is_directory)) {
            taken = true;
            break;
        }
    }
    if (!taken) return false;
    for (const auto& p : patterns)
        if (p.negated && p.accepts(text, is_directory)) return false;
    return true;
}

bool ignore_patterns::is_ignored(const std::filesystem::path& path, const std::filesystem::path& root,
                                 bool is_directory) const {
    if (patterns.empty()) return false;
    const auto normal_path = path.lexically_normal();
    const auto normal_root = root.lexically_normal();
    if (!is_prefix_of(normal_root, normal_path) || same_path(normal_root, normal_path)) return false;
    std::error_code error;
    const auto canonical_path = fs::weakly_canonical(path, error);
    if (error) throw fs::filesystem_error("weakly_canonical", path, error);
    const auto canonical_root = fs::weakly_canonical(root, error);
    if (error) throw fs::filesystem_error("weakly_canonical", root, error);
    const auto relative = canonical_path.lexically_relative(canonical_root);
    return is_ignored_relative(relative.generic_string(), is_directory);
}

bool ignore_patterns::is_ignored(const std::filesystem::directory_entry& entry,
                                 const std::filesystem::path& root) const {
    if (patterns.empty()) return false;
    std::error_code error;
    const auto status = entry.status(error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("directory_entry::status", entry.path(), error);
    return is_ignored(entry.path(), root, !error && fs::is_directory(status));
}

}  // namespace lumo::kivo
