#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>
#include <lumo/test/temp_dir.hpp>

namespace ignore_patterns_test {

namespace fs = std::filesystem;
using lumo::kivo::ignore_patterns;

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('?');  // the translations of these tests are ASCII
        }
    }
    return out;
}

TEST(IgnorePatterns, BaseDirectoryIsKeptInLexicalNormalForm) {
    const struct {
        const char* given;
        const char* kept;
    } rows[] = {
        {"", ""},         {"/work/proj/./assets/../", "/work/proj/"},
        {"proj/..", "."}, {"a//b", "a/b"},
        {"../a", "../a"}, {"/../x", "/x"},
        {"a/b/..", "a/"},
    };
    for (const auto& r : rows) {
        const lumo::kivo::ignore_patterns set{std::filesystem::path(r.given)};
        ASSERT_TRUE(set.base_path.has_value()) << r.given;
        EXPECT_EQ(set.base_path->generic_string(), r.kept) << r.given;
        EXPECT_TRUE(set.patterns.empty());
    }
    const lumo::kivo::ignore_patterns none;
    EXPECT_FALSE(none.base_path.has_value());
    EXPECT_TRUE(none.patterns.empty());
}

TEST(IgnorePatterns, LinesTranslateIntoExpressions) {
    const struct {
        const char* line;
        const char* expression;
        bool directory_only;
        bool negated;
    } rows[] = {
        {"build/", ".*build(/.*)?$", true, false},
        {"/build", "^build(/.*)?$", false, false},
        {"*.log", ".*[^/]*\\.log(/.*)?$", false, false},
        {"a/**/b", ".*a((/.*/)|/)b(/.*)?$", false, false},
        {"**", ".*", false, false},
        {"/**", ".*", false, false},
        {"!keep.txt", ".*keep\\.txt(/.*)?$", false, true},
        {"/doc/**", "^.*doc/.*(/.*)?$", false, false},
        {"**/foo", ".*.*/foo(/.*)?$", false, false},
        {"ab\\?", ".*ab?(/.*)?$", false, false},
        {"\\#x", ".*#x(/.*)?$", false, false},
        {"/!x", "^!x(/.*)?$", false, false},
        {"dir/  ", ".*dir(/.*)?$", true, false},
        {"a/**/*.js", ".*a/.*\\.js(/.*)?$", false, false},
        {"f(1){2}", ".*f\\(1\\)\\{2\\}(/.*)?$", false, false},
    };
    for (const auto& r : rows) {
        const auto parsed = lumo::kivo::detail::parse_pattern_lines(r.line);
        ASSERT_TRUE(parsed.has_value()) << r.line;
        ASSERT_EQ(parsed->size(), 1u) << r.line;
        EXPECT_EQ(utf8(parsed->at(0).pattern), r.expression) << r.line;
        EXPECT_EQ(parsed->at(0).directory_only, r.directory_only) << r.line;
        EXPECT_EQ(parsed->at(0).negated, r.negated) << r.line;
    }
}

// One row: the set's text, a relative path, whether it names a directory, whether it is ignored.
TEST(IgnorePatterns, PathsAreIgnoredAsThePatternsSay) {
    const struct {
        const char* lines;
        const char* path;
        bool directory;
        bool ignored;
    } rows[] = {
        {"userdata", "userdata", false, true},
        {"userdata", "userdata/x", false, true},
        {"userdata", "a/userdata", true, true},
        {"userdata", "myuserdata", false, true},  // floating: no directory boundary before the name
        {"userdata", "userdatax", false, false},
        {"/userdata", "userdata/x", false, true},
        {"/userdata", "a/userdata", false, false},
        {"logs/", "logs", true, true},
        {"logs/", "logs/x.txt", false, true},
        {"logs/", "logs", false, false},
        {"logs/", "a/logs/logs", false, true},  // inside the directory a/logs
        {"*.tmp\n!keep.tmp", "keep.tmp", false, false},
        {"!keep.tmp\n*.tmp", "keep.tmp", false, false},
        {"!keep.tmp\n*.tmp", "other.tmp", false, true},
        {"**", "a/b/c", false, true},
        {"/**", "a", true, true},
        {"**/foo", "foo", false, false},
        {"**/foo", "a/foo", false, true},
        {"a?b", "a/b", false, true},
        {"name \nz", "name", false, false},  // the text's own last blanks are dropped, a line's are not
        {"name \nz", "x/name ", false, true},
        {"dir/ ", "dir", true, true},
        {"ab\\?", "a", false, true},
        {"ab\\?", "ab", false, true},
        {"\\#x", "#x", false, true},
        {"\\#x", "a/#x", false, true},
        {"#x", "#x", false, false},
        {"a\r\nb", "b", false, true},
        {"  lead\n  later", "lead", false, true},
        {"  lead\n  later", "later", false, false},
        {"  lead\n  later", "x  later", false, true},
        {"[ab].txt", "b.txt", false, true},
        {"[ab].txt", "c.txt", false, false},
        {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0", false, true},
        {"?", "\xc3\xa9", false, true},  // one code point, two bytes
        {"", "anything", false, false},
        {"# only a comment\n\n   \n", "anything", false, false},
    };
    for (const auto& r : rows) {
        ignore_patterns set;
        ASSERT_TRUE(set.from_lines(r.lines)) << r.lines;
        EXPECT_EQ(set.is_ignored_relative(r.path, r.directory), r.ignored) << r.lines << " / " << r.path;
    }
}

TEST(IgnorePatterns, TextsThatDoNotParseAddNothing) {
    const std::string too_many_lines = [] {
        std::string text;
        for (int i = 0; i < 1001; ++i) text += "x\n";
        text += "y";
        return text;
    }();
    const std::string rows[] = {
        "!",
        "/",
        "!/",
        "good\n!",
        "[unclosed",
        "ok\n[unclosed",
        "a\\\\",  // the escaped backslash leaves "\\(" and an unmatched ")"
        std::string("\xff\xfe"),
        std::string("\xc0\xaf"),  // an overlong '/'
        std::string(1025, 'a'),
        too_many_lines,
    };
    for (const auto& text : rows) {
        ignore_patterns set;
        ASSERT_TRUE(set.from_lines("kept"));
        EXPECT_FALSE(set.from_lines(text)) << text.substr(0, 20);
        EXPECT_EQ(set.patterns.size(), 1u) << text.substr(0, 20);
    }
    ignore_patterns set;
    EXPECT_TRUE(set.from_lines(std::string(1024, 'a')));
}

TEST(IgnorePatterns, PathologicalPatternsFinish) {
    // A backtracking matcher takes exponential time on these; the set's matcher may not.
    ignore_patterns set;
    ASSERT_TRUE(
        set.from_lines("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n**/**/**/**/**/**/**/**/**/**/z\n"
                       "(a|aa)*c"));
    const std::string long_name(400, 'a');
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += "aa/";
    deep += long_name;
    EXPECT_FALSE(set.is_ignored_relative(long_name, false));
    EXPECT_FALSE(set.is_ignored_relative(deep, false));
}

TEST(IgnorePatterns, FilesAndTreesBelowTheRoot) {
    lumo::test::temp_dir tmp;
    const fs::path root = tmp.path() / "project";
    fs::create_directories(root / "logs" / "old");
    fs::create_directories(root / "keep");
    std::ofstream(root / "logs" / "old" / "a.log") << "x";
    std::ofstream(root / "keep" / "logs") << "a file named like the directory";
    {
        std::ofstream f(root / ".velmoignore", std::ios::binary);
        f << "# generated\r\nlogs/\r\n\r\n!keep.tmp\r\n";
    }
    ignore_patterns set(root);
    std::error_code ec;
    set.load_file(root / ".velmoignore", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(set.patterns.size(), 2u);

    EXPECT_TRUE(set.is_ignored(fs::directory_entry(root / "logs"), root));
    EXPECT_TRUE(set.is_ignored(fs::directory_entry(root / "logs" / "old" / "a.log"), root));
    EXPECT_FALSE(set.is_ignored(fs::directory_entry(root / "keep" / "logs"), root));
    // The root itself and anything outside it are never ignored.
    ignore_patterns all(root);
    ASSERT_TRUE(all.from_lines("**"));
    EXPECT_FALSE(all.is_ignored(fs::directory_entry(root), root));
    EXPECT_FALSE(all.is_ignored(fs::directory_entry(tmp.path()), root));
    EXPECT_TRUE(all.is_ignored(root / "missing" / "x", root, false));
    EXPECT_FALSE(all.is_ignored(root / ".." / "elsewhere", root, false));
    // An empty set ignores nothing.
    EXPECT_FALSE(ignore_patterns(root).is_ignored(fs::directory_entry(root / "logs"), root));

    ec.clear();
    ignore_patterns missing;
    missing.load_file(root / "absent", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    {
        std::ofstream f(root / "bad", std::ios::binary);
        f << "fine\n[broken\n";
    }
    ec.clear();
    ignore_patterns bad;
    bad.load_file(root / "bad", ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(bad.patterns.empty());
    {
        std::ofstream f(root / "huge", std::ios::binary);
        f << std::string(2 * 1024 * 1024, 'x');
    }
    ec.clear();
    bad.load_file(root / "huge", ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

}  // namespace ignore_patterns_test
