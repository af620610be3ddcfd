#pragma once

// The set of compiled ignore patterns of a project folder: the lines of ".velmoignore" files that copies between a
// project and a workspace leave out. A set made for a base directory keeps the directory's lexical normal form;
// the pattern readers append patterns in reading order.
//
// Pattern lines look like the usual ignore-file lines ("#" comments, "!" re-includes, a leading "/" anchors, a
// trailing "/" means directories, "*", "**", "?") and are translated into regular expressions over code points.
// The expressions run on a matcher whose time grows polynomially with the path, so no pattern a project ships can
// stall a copy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::kivo {

namespace detail {

// What one pattern line translates into.
struct file_pattern_grammar_result {
    std::u32string pattern;  // the regular expression text
    bool anchored = false;
    bool floating = false;
    bool directory_only = false;
    bool negated = false;
};

// The pattern lines of `text` (comments and blank lines yield nothing); empty when the text does not parse.
std::optional<std::vector<file_pattern_grammar_result>> parse_pattern_lines(std::string_view text);

}  // namespace detail

struct ignore_pattern {
    std::wregex expression;  // the whole translated pattern
    // The pattern without its trailing "(/.*)?$": what a directory above a tested path must match for a
    // directory pattern to take in everything below it.
    std::wregex directory_expression;
    std::u32string text;  // the translated pattern, kept for messages and tests
    bool enabled = true;
    bool anchored = false;
    bool floating = false;
    bool directory_only = false;
    bool negated = false;

    // Whether the pattern takes `relative` ('/' separators), which names a directory when `is_directory`.
    bool accepts(const std::wstring& relative, bool is_directory) const;
};

class ignore_patterns {
public:
    // Limits of one text: ignore files are small, and a larger one is refused as a whole.
    static constexpr std::size_t max_lines = 1000;
    static constexpr std::size_t max_line_bytes = 1024;

    // No base directory: no base path, no patterns.
    ignore_patterns() = default;
    // The base directory's lexical normal form ('/' separators; an empty path stays empty), no patterns.
    explicit ignore_patterns(std::filesystem::path base);

    // Reads the whole file and appends its patterns. A file that cannot be opened sets `ec` to its error number
    // (generic category; 2 for a missing file); a text that does not parse, or breaks the limits above, sets 22
    // "invalid argument". Either way nothing is added. On success `ec` is left as it was.
    void load_file(const std::filesystem::path& file, std::error_code& ec);
    // Parses `text` (any number of lines) and appends its patterns; false, with nothing added, when the text does
    // not parse, holds invalid UTF-8, breaks the limits or translates into an invalid expression.
    bool from_lines(std::string_view text);

    // Whether `entry`, met while walking a tree below `root`, is left out. An entry that is not below `root`, and
    // `root` itself, never are. Throws filesystem_error "directory_entry::status" when the entry's kind cannot be
    // read for another reason than its absence, and "weakly_canonical" when the paths cannot be made canonical.
    bool is_ignored(const std::filesystem::directory_entry& entry, const std::filesystem::path& root) const;
    bool is_ignored(const std::filesystem::path& path, const std::filesystem::path& root, bool is_directory) const;
    // The same as `is_ignored` for an entry.
    bool matches(const std::filesystem::directory_entry& entry, const std::filesystem::path& root) const {
        return is_ignored(entry, root);
    }
    // The test on a relative path with '/' separators, UTF-8.
    bool is_ignored_relative(std::string_view relative, bool is_directory) const;

    std::optional<std::filesystem::path> base_path;
    std::vector<ignore_pattern> patterns;
};

}  // namespace lumo::kivo
