#include <gtest/gtest.h>

#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>

namespace ignore_patterns_test {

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

}  // namespace ignore_patterns_test
