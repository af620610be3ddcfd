#include "test_support.hpp"

#include <cstdio>
#include <fstream>
#include <limits>

namespace {

using namespace sqltest;
using sq::error_source;
using sq::value;
using sq::value_type;

std::int64_t scalar(sq::database& db, const char* sql) {
    auto r = db.execute(sql);
    auto it = r.begin();
    return it == r.end() ? -1 : it->at(0).as_int64();
}

TEST(SqliteDatabase, OpenAndConnectionFlags) {
    temp_dir dir;
    std::error_code ec;

    // A missing file cannot be opened read-only: plain CANTOPEN, no handle.
    auto missing = sq::database::open_read_only(dir / "missing.sqlite", ec);
    EXPECT_EQ(ec, sq::make_generic_error_code(SQLITE_CANTOPEN));
    EXPECT_FALSE(missing.is_open());
    EXPECT_THROW(sq::database::open(dir / "missing.sqlite", sq::database::read_only_flags), sq::exception);
    missing.execute("SELECT 1", ec);  // a closed connection is refused, not dereferenced
    EXPECT_EQ(ec.value(), SQLITE_MISUSE);

    // Read-write creates it; foreign keys and extended codes are on.
    auto db = sq::database::open_read_write(dir / "a.sqlite", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(std::filesystem::exists(dir / "a.sqlite"));
    EXPECT_TRUE(sq::database::foreign_keys(db.handle()));
    db.execute("CREATE TABLE p(id INTEGER PRIMARY KEY)");
    db.execute("CREATE TABLE c(p INTEGER REFERENCES p(id))");
    db.execute("INSERT INTO p VALUES(1)");
    db.execute("INSERT INTO c VALUES(1)");
    db.execute("DELETE FROM c");
    db.execute("INSERT INTO c VALUES(9)", ec);
    EXPECT_EQ(ec.value(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_STREQ(ec.category().name(), "lumo:sqlite3pp:constraint");

    EXPECT_FALSE(sq::database::legacy_alter_table(db.handle()));
    sq::database::set_legacy_alter_table(db.handle(), true);
    EXPECT_TRUE(sq::database::legacy_alter_table(db.handle()));
    sq::database::set_foreign_keys(db.handle(), false);
    EXPECT_FALSE(sq::database::foreign_keys(db.handle()));

    // Re-opening with a path that fails keeps the first connection.
    sqlite3* first = db.handle();
    db.open(dir / "nowhere" / "x.sqlite", sq::database::read_only_flags, ec);
    EXPECT_EQ(ec.value(), SQLITE_CANTOPEN);
    EXPECT_EQ(db.handle(), first);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM p"), 1);

    // Backslashes separate folders too.
    std::filesystem::create_directory(dir / "sub");
    {
        auto made = open_rw(dir / "sub" / "b.sqlite");
        made.execute("CREATE TABLE t(x)");
    }
    std::string windows_style = (dir / "sub").string() + "\\b.sqlite";
    auto b = sq::database::open_read_only(windows_style, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(scalar(b, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);

    // URI names are understood: here the read-only mode comes from the URI.
    {
        auto made = open_rw(dir / "c.sqlite");
        made.execute("CREATE TABLE t(x)");
    }
    auto u = sq::database::open_read_write(sq::file_uri(dir / "c.sqlite", "mode=ro"), ec);
    ASSERT_FALSE(ec) << ec.message();
    u.execute("INSERT INTO t VALUES(2)", ec);
    EXPECT_EQ(ec.value() & 0xFF, SQLITE_READONLY);

    // The lock is recursive and counted.
    db.lock();
    db.lock();
    EXPECT_EQ(db.lock_depth(), 2);
    db.unlock();
    db.unlock();
    EXPECT_EQ(db.lock_depth(), 0);
}

TEST(SqliteDatabase, Backup) {
    temp_dir dir;
    auto src = open_rw(dir / "src.sqlite");
    src.execute("CREATE TABLE t(x)");
    for (int i = 0; i < 200; ++i) src.execute("INSERT INTO t VALUES(randomblob(500))");
    auto dst = open_rw(dir / "dst.sqlite");
    sq::database::backup(src.handle(), dst);
    EXPECT_EQ(scalar(dst, "SELECT count(*) FROM t"), 200);

    std::error_code ec;
    sq::database::backup(src.handle(), src, ec);  // source and target must differ
    EXPECT_TRUE(sq::failed(ec));
    EXPECT_EQ(ec, sq::make_error_code(sqlite3_errcode(src.handle())));
}

TEST(SqliteDatabase, KeyedDatabaseIsUnreadableWithoutTheKey) {
    temp_dir dir;
    const auto path = dir / "secret.sqlite";
    {
        auto db = open_rw(path);
        db.execute("PRAGMA key = 'correct horse'");
        db.execute("CREATE TABLE t(x TEXT)");
        db.execute("INSERT INTO t VALUES('plain words')");
    }
    {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
        EXPECT_EQ(bytes.find("plain words"), std::string::npos);
    }
    {
        auto db = open_rw(path);
        std::error_code ec;
        auto r = db.execute("SELECT count(*) FROM t", ec);
        EXPECT_EQ(ec.value(), SQLITE_NOTADB);
    }
    {
        auto db = open_rw(path);
        db.execute("PRAGMA key = 'wrong'");
        EXPECT_THROW(db.execute("SELECT count(*) FROM t"), sq::statement_error);
    }
    {
        auto db = open_rw(path);
        db.execute("PRAGMA key = 'correct horse'");
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 1);
    }
    // The stock command-line shell cannot read it either.
    const std::string cmd = "sqlite3 '" + path.string() + "' 'SELECT * FROM t;' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    EXPECT_EQ(out.find("plain words"), std::string::npos);
}

TEST(SqliteStatement, PrepareColumnsAndRows) {
    temp_dir dir;
    auto db = open_rw(dir / "s.sqlite");

    // Only the first statement of a text is prepared.
    auto two = db.prepare("SELECT 1 AS a; SELECT 2");
    ASSERT_TRUE(two.is_valid());
    EXPECT_EQ(two.sql(), "SELECT 1 AS a;");

    // No statement at all is not an error for prepare, but is for execute.
    for (const char* text : {"", "   ", "-- only a comment"}) {
        std::error_code ec;
        auto s = db.prepare(text, ec);
        EXPECT_FALSE(ec) << text;
        EXPECT_FALSE(s.is_valid());
        EXPECT_FALSE(s.has_columns());
        db.execute(text, ec);
        EXPECT_EQ(ec, sq::internal_error::query_empty);
    }

    // The later of two equal names wins.
    auto dup = db.prepare("SELECT 1 AS a, 2 AS a, 3 AS b");
    EXPECT_EQ(dup.column_index("a"), 1);
    EXPECT_EQ(dup.column_index("b"), 2);
    EXPECT_EQ(dup.column_index("c"), -1);

    // Row access by position and name; out of range is refused.
    auto r = dup.execute();
    auto it = r.begin();
    ASSERT_NE(it, r.end());
    EXPECT_EQ(it->at("b").as_int64(), 3);
    EXPECT_EQ(it->at(0).as_int64(), 1);
    EXPECT_THROW((void)it->at(3), sq::column_index_out_of_range);
    EXPECT_THROW((void)it->at("zz"), sq::column_index_out_of_range);

    // Empty blob and empty text.
    auto empties = db.prepare("SELECT x'', ''");
    auto e = empties.execute();
    auto er = e.begin();
    EXPECT_EQ(er->at(0).type(), value_type::text);
    EXPECT_EQ(er->at(0).text_bytes().size(), 0u);
    EXPECT_EQ(er->at(1).type(), value_type::text_view);
    EXPECT_EQ(er->at(1).text_bytes().size(), 0u);

    // SQL error: statement_error carries the SQL and SQLite's message.
    try {
        db.prepare("SELECT * FROM nowhere");
        FAIL();
    } catch (const sq::statement_error& ex) {
        EXPECT_EQ(ex.sql(), "SELECT * FROM nowhere");
        EXPECT_NE(std::string(ex.what()).find("no such table: nowhere"), std::string::npos);
    }
}

TEST(SqliteStatement, BindingTable) {
    temp_dir dir;
    auto db = open_rw(dir / "b.sqlite");
    const std::uint64_t max_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::string backing = "viewed";
    const struct {
        const char* label;
        value bound;
        const char* sqlite_type;
        value read_back;
    } cases[] = {
        {"text", value("abc"), "text", value("abc")},
        {"empty text", value(std::string()), "text", value("")},
        {"text view", value(std::string_view(backing).substr(0, 4)), "text", value("view")},
        {"wide text", value(u"\u00E9t\u00E9"), "text", value("\xC3\xA9t\xC3\xA9")},
        {"boolean", value(true), "integer", value(1)},
        {"int64", value(std::int64_t{-7}), "integer", value(-7)},
        {"real", value(0.25), "real", value(0.25)},
        {"uint64 2^63-1", value(max_i64), "integer", value(std::numeric_limits<std::int64_t>::max())},
        {"uint64 2^63", value(max_i64 + 1), "blob", value("9223372036854775808")},
        {"null", value(), "null", value()},
    };
    auto named = db.prepare("SELECT :v, typeof(:v), @w");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        named.bind_named(":v", c.bound);
        named.bind_named(std::string("@w"), c.bound);
        auto r = named.execute();
        auto it = r.begin();
        ASSERT_NE(it, r.end());
        EXPECT_EQ(it->at(1).as_string(), c.sqlite_type);
        EXPECT_TRUE(it->at(0) == c.read_back) << it->at(0).as_string();
        EXPECT_TRUE(it->at(2) == c.read_back);
    }

    std::error_code ec;
    named.bind_named(":missing", value(1), ec);
    EXPECT_EQ(ec, sq::internal_error::parameter_not_found);
    try {
        named.bind_named(":missing", value(1));
        FAIL();
    } catch (const sq::parameter_not_found& ex) {
        EXPECT_STREQ(ex.what(), ":missing: parameter not found");
    }
    named.bind(9, value(1), ec);
    EXPECT_EQ(ec, sq::make_generic_error_code(SQLITE_RANGE));
    try {
        named.bind(9, value(1));
        FAIL();
    } catch (const sq::parameter_not_found& ex) {
        EXPECT_STREQ(ex.what(), "9: parameter not found");
    }
}

TEST(SqliteStatement, NulBytesAndLargeUnsignedSurviveStorage) {
    temp_dir dir;
    auto db = open_rw(dir / "n.sqlite");
    db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT, num INTEGER, r REAL, any)");
    const std::string with_nul("a\0b\0c", 5);
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
    auto ins = db.prepare("INSERT INTO t(txt, num, r, any) VALUES(?, ?, ?, ?)");
    ins.bind(1, value(with_nul));
    ins.bind(2, value(big));
    ins.bind(3, value(big));
    ins.bind(4, value(big));
    ins.execute();

    auto r = db.execute("SELECT txt, num, r, any, length(CAST(txt AS BLOB)), typeof(num), typeof(r) FROM t");
    auto it = r.begin();
    ASSERT_NE(it, r.end());
    EXPECT_EQ(it->at("txt").text_bytes(), with_nul);
    EXPECT_EQ(it->at(4).as_int64(), 5);
    // Not converted to a rounded REAL by any column affinity.
    EXPECT_EQ(it->at(5).as_string(), "blob");
    EXPECT_EQ(it->at(6).as_string(), "blob");
    for (const char* col : {"num", "r", "any"}) EXPECT_EQ(it->at(col).as_uint64(), big) << col;
}

TEST(SqliteResult, ExecutionAndIteration) {
    temp_dir dir;
    auto db = open_rw(dir / "r.sqlite");
    db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    db.execute("INSERT INTO t(v) VALUES(10)");
    auto ins = db.execute("INSERT INTO t(v) VALUES(20)");
    EXPECT_EQ(ins.changes(), 1u);
    EXPECT_EQ(ins.last_insert_rowid(), 2);
    EXPECT_EQ(ins.begin(), ins.end());

    // Calling begin again restarts the query.
    auto sel = db.execute("SELECT v FROM t ORDER BY id");
    std::vector<std::int64_t> seen;
    for (const auto& row : sel) seen.push_back(row.at(0).as_int64());
    auto again = sel.begin();
    ASSERT_NE(again, sel.end());
    seen.push_back(again->at(0).as_int64());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{10, 20, 10}));

    // A statement with columns that is not read-only runs at execution, without iterating.
    db.execute("PRAGMA user_version = 7");
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 7);

    // Too long for the connection's limit.
    sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, 20);
    std::error_code ec;
    db.execute("SELECT 1 + 1 + 1 + 1 + 1 + 1", ec);
    EXPECT_EQ(ec, sq::internal_error::query_too_long);
    db.prepare("SELECT 1 + 1 + 1 + 1 + 1 + 1", ec);
    EXPECT_EQ(ec, sq::internal_error::query_too_long);
    EXPECT_THROW(db.execute("SELECT 1 + 1 + 1 + 1 + 1 + 1"), sq::query_too_long);
}

TEST(SqliteResult, ReturningStatementsRunOnce) {
    temp_dir dir;
    auto db = open_rw(dir / "ret.sqlite");
    db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    db.execute("CREATE TABLE counter(n INTEGER)");
    db.execute("INSERT INTO counter VALUES(0)");

    auto ins = db.execute("INSERT INTO t(v) VALUES('x') RETURNING id, v");
    EXPECT_EQ(ins.changes(), 1u);
    for (int pass = 0; pass < 2; ++pass) {  // walking twice re-reads the kept rows, never re-runs
        std::vector<std::string> rows;
        for (const auto& row : ins) rows.push_back(row.at("id").as_string() + "/" + row.at("v").as_string());
        EXPECT_EQ(rows, std::vector<std::string>{"1/x"});
    }
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 1);

    auto upd = db.prepare("UPDATE counter SET n = n + 1 RETURNING n");
    auto r = upd.execute();
    auto it = r.begin();
    ASSERT_NE(it, r.end());
    EXPECT_EQ(it->at("n").as_int64(), 1);
    EXPECT_EQ(scalar(db, "SELECT n FROM counter"), 1);

    auto b = db.make_batch("UPDATE counter SET n = n + 10 RETURNING n;");
    auto sets = b.execute();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].rows().size(), 1u);
    EXPECT_EQ(sets[0].rows()[0].at("n").as_int64(), 11);
    EXPECT_EQ(scalar(db, "SELECT n FROM counter"), 11);
}

}  // namespace
