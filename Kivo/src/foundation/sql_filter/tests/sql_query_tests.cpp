#include <lumo/sql_filter/sql_query.hpp>
#include <lumo/utils/serialization.hpp>

#include <gtest/gtest.h>
#include <lumo/test/temp_dir.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace sq = lumo::sqlite3pp;
using lumo::sql_filter;
using lumo::sql_query;

sql_filter read_filter(const std::string& text) {
    return lumo::serialization::read_or_throw<sql_filter>(lumo::json::parse(text));
}

// Alarms with their attribute side table, in a real database file.
class SqlQuery : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("kivo_sql_query_");
        dir_ = tmp_->path();
        db_ = sq::database::open(dir_ / "q.sqlite", sq::database::read_write_flags);
        db_.execute("CREATE TABLE [Alarms] ([id] INTEGER PRIMARY KEY, [name] TEXT, [level] REAL, [deleted] INTEGER)");
        db_.execute("CREATE TABLE [Attr] ([id] INTEGER, [key] TEXT, [value])");
        const char* names[] = {"pump", "valve", "O'Brien", "fan", "motor", "x') OR 1=1 --"};
        const double levels[] = {1e-7, 0.5, 2.0, 3.5, 0.0, 4e-7};
        for (int i = 0; i < 6; ++i) {
            auto ins = db_.prepare("INSERT INTO [Alarms] VALUES (?, ?, ?, ?)");
            ins.bind(1, sq::value(i + 1));
            ins.bind(2, sq::value(std::string(names[i])));
            ins.bind(3, sq::value(levels[i]));
            ins.bind(4, i == 3 ? sq::value(1) : sq::value());
            ins.execute();
        }
        // Attribute a on 1..3, b on 2..4, c nowhere.
        for (int id = 1; id <= 3; ++id)
            db_.execute("INSERT INTO [Attr] VALUES (" + std::to_string(id) + ", 'a', 'on')");
        for (int id = 2; id <= 4; ++id)
            db_.execute("INSERT INTO [Attr] VALUES (" + std::to_string(id) + ", 'b', 'on')");
    }
    void TearDown() override {
        db_ = sq::database();
        tmp_.reset();
    }

    std::vector<std::int64_t> ids(sql_query& q) {
        std::vector<std::int64_t> out;
        auto rows = q.execute();
        for (const auto& row : rows) out.push_back(row.at(std::size_t{0}).as_int64());
        return out;
    }

    static std::vector<std::int64_t> set_of(const sql_query& q, const std::string& column) {
        std::vector<std::int64_t> out;
        for (const auto& v : q.value_sets().at(column).values) out.push_back(v.as_int64());
        return out;
    }

    static sql_filter attr_filter(const char* mode, std::initializer_list<const char*> keys) {
        std::string text = std::string(R"({"mode":")") + mode + R"(","clauses":[)";
        bool first = true;
        for (const char* k : keys) {
            if (!first) text += ",";
            first = false;
            text += std::string(R"({"column":")") + k +
                    R"(","location":"attribute","mode":"AND","clauses":[{"operator":"=","value":"on"}]})";
        }
        return read_filter(text + "]}");
    }

    static constexpr const char* attr_head = "SELECT [id], [key], [value] FROM [Attr]";

    std::optional<lumo::test::temp_dir> tmp_;
    std::filesystem::path dir_;
    sq::database db_;
};

TEST_F(SqlQuery, BareHeadCountsAllRows) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    EXPECT_EQ(q.full_text(), "SELECT [id] FROM [Alarms]    ");
    EXPECT_EQ(q.count(), 6);
    EXPECT_EQ(ids(q).size(), 6u);
}

TEST_F(SqlQuery, PagedQueryWithTotalCount) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    q.add_where("[deleted] IS NULL");
    q.add_where(read_filter(
        R"({"mode":"AND","clauses":[{"column":"level","mode":"AND","clauses":[{"operator":">=","value":0}]}]})"));
    q.set_order_by({{"level", lumo::sql_orderby_clause::sort_direction::desc}});
    q.set_limit(2);
    q.set_offset(1);
    EXPECT_EQ(q.full_text(),
              "SELECT [id] FROM [Alarms] WHERE ([deleted] IS NULL) AND (( ( [level] >= :_p1 ) ))  "
              "ORDER BY [level] DESC LIMIT 2 OFFSET 1");
    EXPECT_EQ(ids(q), (std::vector<std::int64_t>{2, 6}));
    EXPECT_EQ(q.count(), 5);
    // Paging after the count changes the page, never the count.
    q.set_offset(0);
    q.set_limit(10);
    EXPECT_EQ(q.full_text().substr(q.full_text().size() - 9), "LIMIT 10 ");
    EXPECT_EQ(ids(q), (std::vector<std::int64_t>{3, 2, 6, 1, 5}));
    EXPECT_EQ(q.count(), 5);
    // A caller's own paging parameters.
    q.set_limit(-1);
    sq::statement stmt;
    q.prepare_paged(stmt, ":limit", ":offset");
    stmt.bind_named(":limit", sq::value(1));
    stmt.bind_named(":offset", sq::value(4));
    auto rows = stmt.execute();
    auto it = rows.begin();
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->at(std::size_t{0}).as_int64(), 5);
}

TEST_F(SqlQuery, LimitAndOffsetTexts) {
    sql_query q("H", db_);
    q.set_limit(10);
    q.set_offset(20);
    EXPECT_EQ(q.full_text(), "H    LIMIT 10 OFFSET 20");
    q.set_limit(-1);
    q.set_offset(5);
    EXPECT_TRUE(q.offset_without_limit());
    EXPECT_EQ(q.full_text(), "H    OFFSET 5");
    q.set_offset(0);
    EXPECT_FALSE(q.offset_without_limit());
    EXPECT_EQ(q.full_text(), "H    ");
}

TEST_F(SqlQuery, ValuesAreBoundAndKeepTheirPrecision) {
    struct {
        const char* filter;
        std::vector<std::int64_t> expected;
    } cases[] = {
        // 1e-7 written with six decimals would be 0.000000 and match the zero level too.
        {R"({"column":"level","mode":"AND","clauses":[{"operator":"=","value":1e-7}]})", {1}},
        {R"({"column":"level","mode":"AND","clauses":[{"operator":"<","value":4e-7},{"operator":">","value":0}]})",
         {1}},
        {R"({"column":"name","mode":"AND","clauses":[{"operator":"=","value":"O'Brien"}]})", {3}},
        {R"({"column":"name","mode":"AND","clauses":[{"operator":"=","value":"x') OR 1=1 --"}]})", {6}},
        {R"({"column":"deleted","mode":"AND","clauses":[{"operator":"is","value":null}]})", {1, 2, 3, 5, 6}},
        {R"({"column":"name","mode":"OR","clauses":[{"operator":"like","value":"%o%"},{"operator":"=","value":-1}]})",
         {3, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        sql_query q("SELECT [id] FROM [Alarms]", db_);
        q.add_where(read_filter(std::string(R"({"mode":"AND","clauses":[)") + c.filter + "]}"));
        q.set_order_by({{"id", lumo::sql_orderby_clause::sort_direction::asc}});
        EXPECT_EQ(ids(q), c.expected);
        EXPECT_EQ(q.count(), static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST_F(SqlQuery, RefusedNameLeavesTheQueryUnchanged) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    EXPECT_THROW(
        q.add_where(read_filter(
            R"({"mode":"AND","clauses":[{"column":"id] FROM [Attr] --","mode":"AND","clauses":[{"operator":"=","value":1}]}]})")),
        lumo::invalid_sql_name);
    q.set_order_by({{"a]b", lumo::sql_orderby_clause::sort_direction::asc}});
    EXPECT_THROW(q.full_text(), lumo::invalid_sql_name);
    q.set_order_by({});
    EXPECT_EQ(q.count(), 6);
}

TEST_F(SqlQuery, MatchingFiltersSelectByLocation) {
    const auto f = read_filter(R"({"mode":"AND","clauses":[
      {"column":"id","mode":"AND","clauses":[{"operator":"<","value":4}]},
      {"column":"level","location":"property","mode":"AND","clauses":[{"operator":">","value":1}]},
      {"column":"nosuch","location":"attribute","mode":"AND","clauses":[{"operator":"=","value":1}]}]})");
    sql_query own("SELECT [id] FROM [Alarms]", db_);
    own.add_matching_filters(std::nullopt, f);
    EXPECT_EQ(ids(own), (std::vector<std::int64_t>{1, 2, 3}));
    sql_query property("SELECT [id] FROM [Alarms]", db_);
    property.add_matching_filters("property", f);
    EXPECT_EQ(ids(property), (std::vector<std::int64_t>{3, 4}));
    sql_query none("SELECT [id] FROM [Alarms]", db_);
    none.add_matching_filters("item", f);
    EXPECT_EQ(none.base_text(), "SELECT [id] FROM [Alarms] WHERE (1) ");
}

TEST_F(SqlQuery, AttributeSetsIntersectAndUnite) {
    struct {
        const char* mode;
        std::initializer_list<const char*> keys;
        std::vector<std::int64_t> set;
    } cases[] = {
        {"AND", {"a", "b"}, {2, 3}},
        {"OR", {"a", "b"}, {1, 2, 2, 3, 3, 4}},
        {"OR", {"c", "b"}, {2, 3, 4}},
        {"AND", {"c", "a"}, {}},
        {"AND", {"c"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << *c.keys.begin());
        sql_query q("SELECT [id] FROM [Alarms]", db_);
        q.add_column_filters("id", "attribute", attr_filter(c.mode, c.keys), "key", "value", attr_head);
        EXPECT_EQ(set_of(q, "id"), c.set);
        std::vector<std::int64_t> unique(c.set.begin(), c.set.end());
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        EXPECT_EQ(ids(q), unique);
        EXPECT_EQ(q.count(), static_cast<std::int64_t>(unique.size()));
    }
}

TEST_F(SqlQuery, EmptyAttributeResultMatchesNothing) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    q.add_column_filters("id", "attribute", attr_filter("AND", {"c"}), "key", "value", attr_head);
    EXPECT_EQ(q.base_text(), "SELECT [id] FROM [Alarms] WHERE ([id] IN (NULL)) ");
    EXPECT_TRUE(ids(q).empty());
    // Two calls on one column work on the same set.
    sql_query two("SELECT [id] FROM [Alarms]", db_);
    two.add_column_filters("id", "attribute", attr_filter("AND", {"a"}), "key", "value", attr_head);
    two.add_column_filters("id", "attribute", attr_filter("AND", {"b"}), "key", "value", attr_head);
    EXPECT_EQ(set_of(two, "id"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(two.base_text(), "SELECT [id] FROM [Alarms] WHERE ([id] IN (NULL, :_p1, :_p2)) ");
}

TEST_F(SqlQuery, NoFilterAtTheLocationLeavesTheSetUnevaluated) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    q.add_column_filters("id", "item", attr_filter("AND", {"a"}), "key", "value", attr_head);
    ASSERT_EQ(q.value_sets().count("id"), 1u);
    EXPECT_TRUE(q.value_sets().at("id").unevaluated);
    EXPECT_EQ(q.base_text(), "SELECT [id] FROM [Alarms]  ");
    EXPECT_THROW(q.add_column_filters("i]d", "attribute", attr_filter("AND", {"a"}), "key", "value", attr_head),
                 lumo::invalid_sql_name);
}

TEST_F(SqlQuery, FailedSubqueryPassesTheWrapperErrorAndKeepsTheSet) {
    sql_query q("SELECT [id] FROM [Alarms]", db_);
    q.add_column_filters("id", "attribute", attr_filter("AND", {"a"}), "key", "value", attr_head);
    EXPECT_THROW(q.add_column_filters("id", "attribute", attr_filter("AND", {"b"}), "key", "value",
                                      "SELECT [id] FROM [NoSuchTable]"),
                 lumo::sqlite3pp::exception);
    EXPECT_EQ(set_of(q, "id"), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(SqlValueOrder, AcrossKinds) {
    using sq::value;
    struct {
        value left, right;
        bool less;
    } cases[] = {
        {value(false), value(true), true},
        {value(true), value(false), false},
        {value(0), value(true), true},
        {value(std::uint64_t{0}), value(true), true},
        {value(-1), value(std::uint64_t{0}), true},
        {value(std::uint64_t{5}), value(-1), false},
        {value(std::uint64_t{3}), value(4), true},
        {value(2.5), value(3), true},
        {value(3), value(2.5), false},
        {value(std::string("10")), value(9), true},
        {value(std::string("b")), value(std::string("ab")), false},
        {value(std::string("ab")), value(std::string("abc")), true},
        {value(std::string("\xc3")), value(std::string("a")), false},
        {value(), value(std::string("a")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left.as_string() << " < " << c.right.as_string());
        EXPECT_EQ(lumo::value_less(c.left, c.right), c.less);
    }
}

}  // namespace
