#include "test_support.hpp"

namespace {

using namespace sqltest;

TEST(SqlText, IdentifiersAreQuotedOrRefused) {
    const struct {
        std::string name;
        const char* quoted;  // nullptr: refused
    } cases[] = {
        {"plain", "[plain]"}, {"with space", "[with space]"},         {"quote'and\"double", "[quote'and\"double]"},
        {"[open", "[[open]"}, {"x]; DROP TABLE t; --", nullptr},      {"]", nullptr},
        {"", nullptr},        {std::string("nul\0byte", 8), nullptr},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        const std::string q = sq::quote_identifier(c.name, ec);
        if (c.quoted) {
            EXPECT_FALSE(ec) << c.name;
            EXPECT_EQ(q, c.quoted);
        } else {
            EXPECT_EQ(ec, std::errc::invalid_argument) << c.name;
            EXPECT_THROW(sq::quote_identifier(c.name), std::invalid_argument) << c.name;
        }
    }
    EXPECT_EQ(sq::quote_literal("it's 'quoted'"), "'it''s ''quoted'''");

    // A quoted odd name really names one table.
    temp_dir dir;
    auto db = open_rw(dir / "q.sqlite");
    const std::string table = sq::quote_identifier("we[ird' name");
    db.execute("CREATE TABLE " + table + "(x)");
    db.execute("INSERT INTO " + table + " VALUES(" + sq::quote_literal("o'k") + ")");
    auto r = db.execute("SELECT x FROM " + table);
    EXPECT_EQ(r.begin()->at(0).as_string(), "o'k");
}

TEST(SqlText, FileUriSurvivesSqliteDecoding) {
    temp_dir dir;
    // Each folder name would be read as something else if its character were left unescaped.
    for (const char* folder : {"pct%41x", "hash#x", "ask?x", "pct%2fslash"}) {
        SCOPED_TRACE(folder);
        const auto path = dir / folder / "other.sqlite";
        std::filesystem::create_directories(path.parent_path());
        {
            auto other = open_rw(path);
            other.execute("CREATE TABLE marker(x)");
        }
        auto db = open_rw(dir / "main.sqlite");
        auto attach = db.prepare("ATTACH DATABASE ? AS [ref]");
        const std::string uri = sq::file_uri(path, "mode=ro");
        attach.bind(1, sq::value(uri));
        std::error_code ec;
        attach.execute(ec);
        ASSERT_FALSE(ec) << uri << ": " << sqlite3_errmsg(db.handle());
        auto r = db.execute("SELECT count(*) FROM [ref].[sqlite_master] WHERE name = 'marker'");
        EXPECT_EQ(r.begin()->at(0).as_int64(), 1) << uri;
        // Read-only, as asked.
        db.execute("INSERT INTO [ref].[marker] VALUES(1)", ec);
        EXPECT_EQ(ec.value() & 0xFF, SQLITE_READONLY);
    }
    EXPECT_EQ(sq::file_uri("/a/./b/../c%#?.db"), "file:/a/c%25%23%3f.db");
    EXPECT_EQ(sq::file_uri("/x.db", "mode=ro"), "file:/x.db?mode=ro");
}

}  // namespace
