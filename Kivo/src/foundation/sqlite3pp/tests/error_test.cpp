#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

namespace {

namespace sq = lumo::sqlite3pp;
using sq::error_source;

// The dynamic type and what() of whatever `f` throws.
template <typename F>
std::pair<std::string, std::string> thrown(F f) {
    try {
        f();
    } catch (const sq::statement_error& e) {
        return {"statement_error", e.what()};
    } catch (const sq::sqlite_table_locked& e) {
        return {"sqlite_table_locked", e.what()};
    } catch (const sq::sqlite_database_locked& e) {
        return {"sqlite_database_locked", e.what()};
    } catch (const sq::query_too_long& e) {
        return {"query_too_long", e.what()};
    } catch (const sq::too_many_parameters& e) {
        return {"too_many_parameters", e.what()};
    } catch (const sq::exception& e) {
        return {"exception", e.what()};
    }
    return {"none", ""};
}

TEST(SqliteErrors, CategoriesAndConditions) {
    const struct {
        int result;
        const char* category;
        bool ok, busy, locked;
    } cases[] = {
        {0, "lumo:sqlite3pp", true, false, false},
        {100, "lumo:sqlite3pp", true, false, false},
        {101, "lumo:sqlite3pp", true, false, false},
        {5, "lumo:sqlite3pp", false, true, false},
        {6, "lumo:sqlite3pp", false, false, true},
        {262, "lumo:sqlite3pp:locked", false, false, true},
        {261, "lumo:sqlite3pp:busy", false, true, false},
        {266, "lumo:sqlite3pp:io", false, false, false},
        {2067, "lumo:sqlite3pp:constraint", false, false, false},
        {256, "lumo:sqlite3pp", true, false, false},   // low byte 0
        {283, "lumo:sqlite3pp", false, false, false},  // extended code of primary 27
        {-1, "lumo:sqlite3pp", false, false, false},   // above 255 as unsigned; low byte 0xFF names no category
    };
    for (const auto& c : cases) {
        const std::error_code ec = sq::make_error_code(c.result);
        SCOPED_TRACE(c.result);
        EXPECT_EQ(ec.value(), c.result);
        EXPECT_STREQ(ec.category().name(), c.category);
        EXPECT_EQ(ec == error_source::ok, c.ok);
        EXPECT_EQ(sq::failed(ec), !c.ok);
        EXPECT_EQ(ec == error_source::busy, c.busy);
        EXPECT_EQ(ec == error_source::locked, c.locked);
    }
    // ROW and DONE count as success only in the generic category.
    EXPECT_NE(sq::make_io_error_code(100), error_source::ok);
    // Same name, different categories: equality goes through the equivalence rule only.
    EXPECT_STREQ(sq::error_source_category().name(), sq::generic_error_category().name());
    EXPECT_NE(&sq::error_source_category(), &sq::generic_error_category());
    EXPECT_EQ(sq::make_error_condition(-1).message(), "other");
    EXPECT_EQ(sq::make_error_code(5).message(), sqlite3_errstr(5));
}

TEST(SqliteErrors, InternalCodes) {
    EXPECT_FALSE(sq::failed(sq::make_internal_error_code(0)));
    EXPECT_EQ(sq::make_internal_error_code(0).message(), "(unknown error)");
    EXPECT_EQ(sq::make_internal_error_code(8).message(), "(unknown error)");
    EXPECT_EQ(sq::make_internal_error_code(7).message(), "encryption key too long");
    for (int v = 1; v <= 7; ++v) {
        EXPECT_TRUE(sq::failed(sq::make_internal_error_code(v))) << v;
        EXPECT_NE(sq::make_internal_error_code(v), error_source::busy) << v;
    }
    EXPECT_FALSE(sq::is_sqlite_error(sq::internal_error_category()));
    EXPECT_FALSE(sq::is_sqlite_error(sq::error_source_category()));
    EXPECT_FALSE(sq::is_sqlite_error(std::generic_category()));
    EXPECT_TRUE(sq::is_sqlite_error(sq::constraint_error_category()));
}

TEST(SqliteErrors, ThrownExceptions) {
    const std::string locked_text = sqlite3_errstr(6);
    const std::string busy_text = sqlite3_errstr(5);
    const struct {
        const char* label;
        std::function<void()> f;
        std::string type, what;
    } cases[] = {
        {"internal 1", [] { sq::throw_error(sq::make_internal_error_code(1)); }, "query_too_long", "query too long"},
        {"internal 2", [] { sq::throw_error(sq::make_internal_error_code(2)); }, "exception",
         "Query was empty: query empty"},
        {"internal 4", [] { sq::throw_error(sq::make_internal_error_code(4)); }, "exception",
         "Transaction already committed: already committed"},
        {"internal 6", [] { sq::throw_error(sq::make_internal_error_code(6)); }, "too_many_parameters",
         "too many parameters"},
        {"plain 6", [] { sq::throw_error(sq::make_error_code(6)); }, "sqlite_table_locked", locked_text},
        {"plain 5", [] { sq::throw_on_error(sq::make_error_code(5)); }, "sqlite_database_locked", busy_text},
        {"extended 262", [] { sq::throw_error(sq::make_error_code(262)); }, "exception", sqlite3_errstr(262)},
        {"statement 262", [] { sq::throw_statement_error("SELECT 1", "msg", sq::make_error_code(262)); },
         "statement_error", std::string("msg: ") + sqlite3_errstr(262)},
        {"statement internal 1", [] { sq::throw_statement_error("SELECT 1", "msg", sq::make_internal_error_code(1)); },
         "query_too_long", "query too long"},
        {"statement plain 6", [] { sq::throw_statement_error("SELECT 1", "msg", sq::make_error_code(6)); },
         "sqlite_table_locked", locked_text},
        {"statement ok", [] { sq::throw_statement_error("SELECT 1", "msg", sq::make_error_code(101)); }, "none", ""},
        {"on_error ok", [] { sq::throw_on_error(sq::make_error_code(100)); }, "none", ""},
    };
    for (const auto& c : cases) {
        const auto [type, what] = thrown(c.f);
        EXPECT_EQ(type, c.type) << c.label;
        EXPECT_EQ(what, c.what) << c.label;
    }
    EXPECT_STREQ(sq::parameter_not_found(3).what(), "3: parameter not found");
    EXPECT_STREQ(sq::parameter_not_found(std::string_view(":limit")).what(), ":limit: parameter not found");
    EXPECT_STREQ(sq::column_index_out_of_range().what(), "column index out of range");

    try {
        sq::throw_statement_error("DELETE FROM x", "no such table: x", sq::make_error_code(1));
        FAIL();
    } catch (const sq::statement_error& e) {
        const sq::statement_error copy = e;  // copies keep the SQL text
        EXPECT_EQ(copy.sql(), "DELETE FROM x");
        EXPECT_EQ(copy.code(), sq::make_error_code(1));
    }
}

}  // namespace
