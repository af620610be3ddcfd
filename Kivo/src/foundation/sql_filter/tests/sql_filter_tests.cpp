#include <lumo/sql_filter/sql_filter.hpp>
#include <lumo/utils/serialization.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using lumo::sql_column_filter;
using lumo::sql_filter;
using lumo::sql_orderby;
using lumo::sql_orderby_clause;
using op = sql_column_filter::operators;

sql_filter read_filter(const char* text) {
    return lumo::serialization::read_or_throw<sql_filter>(lumo::json::parse(text));
}

TEST(SqlFilterJson, ReadsEveryValueKindAndBothOperatorSpellings) {
    const auto f = read_filter(R"({"mode":"OR","clauses":[
      {"column":"a","mode":"AND","clauses":[
        {"operator":"==","value":null},{"operator":"<>","value":"x"},{"operator":">=","value":7},
        {"operator":"<","value":-7},{"operator":"like","value":2.5,"operand":"b"}]},
      {"column":["motor","speed"],"mode":"OR","location":"item","clauses":[]}]})");
    EXPECT_EQ(f.mode, sql_column_filter::conjunction_mode::or_);
    ASSERT_EQ(f.clauses.size(), 2u);
    const auto& c = f.clauses[0].clauses;
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].op, op::equal);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(c[0].value));
    EXPECT_EQ(c[1].op, op::not_equal);
    EXPECT_EQ(std::get<std::string>(c[1].value), "x");
    EXPECT_EQ(std::get<std::uint64_t>(c[2].value), 7u);
    EXPECT_EQ(std::get<std::int64_t>(c[3].value), -7);
    EXPECT_EQ(std::get<double>(c[4].value), 2.5);
    EXPECT_EQ(c[4].operand, "b");
    EXPECT_FALSE(f.clauses[0].location);
    EXPECT_EQ(f.clauses[1].location, "item");
    EXPECT_EQ(lumo::column_name(f.clauses[1]), "motor.speed");
}

TEST(SqlFilterJson, RefusesNamesInTheWrongCaseWithThePathOfTheFault) {
    for (const char* text :
         {R"({"mode":"and","clauses":[]})",
          R"({"mode":"AND","clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"LIKE","value":1}]}]})"}) {
        SCOPED_TRACE(text);
        try {
            read_filter(text);
            FAIL() << "read succeeded";
        } catch (const lumo::serialization::exception_with_context& e) {
            const auto& last = std::get<lumo::serialization::error_frame>(e.context().frames().back());
            EXPECT_EQ(last.reason, lumo::serialization::error_reason::invalid_value);
        }
    }
    lumo::sql_orderby order;
    EXPECT_THROW(lumo::serialization::read_or_throw(lumo::json::parse(R"([{"column":"a","order":"asc"}])"), order),
                 lumo::serialization::exception_with_context);
}

struct render_case {
    const char* name;
    const char* filter;
    const char* sql;
};

TEST(SqlFilterRender, Table) {
    const render_case cases[] = {
        {"no column filter", R"({"mode":"AND","clauses":[]})", "1"},
        {"only empty column filters", R"({"mode":"OR","clauses":[{"column":"a","mode":"AND","clauses":[]}]})", "1"},
        {"one clause keeps both enclosures",
         R"({"mode":"AND","clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"=","value":1}]}]})",
         "( ( [a] = 1 ) )"},
        {"modes and null",
         R"({"mode":"AND","clauses":[{"column":"a","mode":"AND","clauses":[{"operator":">","value":1}]},
          {"column":"b","mode":"OR","clauses":[{"operator":"=","value":"x"},{"operator":"is","value":null}]}]})",
         "( ( [a] > 1 ) AND ( [b] = 'x' OR [b] IS NULL ) )"},
        {"filter mode OR, empty column filter skipped",
         R"({"mode":"OR","clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"!=","value":-3}]},
          {"column":"c","mode":"AND","clauses":[]},
          {"column":"b","mode":"AND","clauses":[{"operator":"<=","value":2},{"operator":"<>","value":3}]}]})",
         "( ( [a] <> -3 ) OR ( [b] <= 2 AND [b] <> 3 ) )"},
        {"quotes doubled",
         R"({"mode":"AND","clauses":[{"column":"n","mode":"AND","clauses":[{"operator":"like","value":"O'Brien"},{"operator":"==","value":"'''"}]}]})",
         "( ( [n] LIKE 'O''Brien' AND [n] = '''''''' ) )"},
        {"property path and operand",
         R"({"mode":"AND","clauses":[{"column":["motor","speed"],"mode":"AND","clauses":[{"operator":"<","value":2},{"operator":">=","value":5,"operand":"x.y"}]}]})",
         "( ( [motor.speed] < 2 AND [x.y] >= 5 ) )"},
        {"doubles exact in six decimals",
         R"({"mode":"AND","clauses":[{"column":"d","mode":"OR","clauses":[{"operator":"=","value":0.1},{"operator":"=","value":1234.5},{"operator":"=","value":-2.0}]}]})",
         "( ( [d] = 0.100000 OR [d] = 1234.500000 OR [d] = -2.000000 ) )"},
        // Six decimals would turn these into 0.000000 and match the wrong rows.
        {"small doubles keep their value",
         R"({"mode":"AND","clauses":[{"column":"d","mode":"OR","clauses":[{"operator":">","value":1e-7},{"operator":"=","value":4e-7},{"operator":"=","value":0.1234567}]}]})",
         "( ( [d] > 1e-07 OR [d] = 4e-07 OR [d] = 0.1234567 ) )"},
        {"largest unsigned",
         R"({"mode":"AND","clauses":[{"column":"u","mode":"AND","clauses":[{"operator":"=","value":18446744073709551615}]}]})",
         "( ( [u] = 18446744073709551615 ) )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lumo::to_sql(read_filter(c.filter)), c.sql);
    }
}

TEST(SqlFilterRender, RealLiteralsReadBackExactly) {
    for (double d : {1e-7, 0.3, 1.0 / 3.0, 123456789.123456789, -5e-300, 1e300, 0.0}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(std::stod(lumo::sql_real_literal(d)), d);
    }
    EXPECT_EQ(lumo::sql_real_literal(std::numeric_limits<double>::infinity()), "9e999");
    EXPECT_EQ(lumo::sql_real_literal(std::numeric_limits<double>::quiet_NaN()), "NULL");
}

TEST(SqlFilterRender, KeyValueCondition) {
    auto f = read_filter(R"({"mode":"AND","clauses":[{"column":"te'mp","mode":"AND","clauses":[
      {"operator":">","value":5},{"operator":"<","value":10,"operand":"other"}]}]})")
                 .clauses[0];
    EXPECT_EQ(lumo::to_sql_key_value(f, "item_alias", "value"),
              "( ([item_alias] = 'te''mp' AND [value] > 5) AND ([item_alias] = 'te''mp' AND [other] < 10) )");
    f.mode = sql_column_filter::conjunction_mode::or_;
    lumo::sql_bindings b;
    EXPECT_EQ(lumo::to_sql_key_value(f, "key", "value", b),
              "( ([key] = :_p1 AND [value] > :_p2) OR ([key] = :_p3 AND [other] < :_p4) )");
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b.values()[0].as_string(), "te'mp");
    EXPECT_EQ(b.values()[3].as_int64(), 10);
    f.clauses.clear();
    EXPECT_EQ(lumo::to_sql_key_value(f, "key", "value"), "1");
}

TEST(SqlFilterRender, BoundFormCarriesValuesOutOfTheText) {
    const auto f = read_filter(R"({"mode":"AND","clauses":[{"column":"a","mode":"OR","clauses":[
      {"operator":"=","value":"x') OR 1=1 --"},{"operator":"is","value":null},{"operator":">","value":1e-7}]}]})");
    lumo::sql_bindings b(2);
    EXPECT_EQ(lumo::to_sql(f, b), "( ( [a] = :_p3 OR [a] IS NULL OR [a] > :_p4 ) )");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.values()[0].as_string(), "x') OR 1=1 --");
    EXPECT_EQ(b.values()[1].as_double(), 1e-7);
}

TEST(SqlFilterRender, NamesThatCannotBeBracketedAreRefused) {
    const char* filters[] = {
        R"({"mode":"AND","clauses":[{"column":"a]b","mode":"AND","clauses":[{"operator":"=","value":1}]}]})",
        R"({"mode":"AND","clauses":[{"column":["a","b]"],"mode":"AND","clauses":[{"operator":"=","value":1}]}]})",
        R"({"mode":"AND","clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"=","value":1,"operand":"a]b"}]}]})",
        R"({"mode":"AND","clauses":[{"column":"","mode":"AND","clauses":[{"operator":"=","value":1}]}]})",
    };
    for (const char* text : filters) {
        SCOPED_TRACE(text);
        const auto f = read_filter(text);
        EXPECT_THROW(lumo::to_sql(f), lumo::invalid_sql_name);
        lumo::sql_bindings b;
        EXPECT_THROW(lumo::to_sql(f, b), lumo::invalid_sql_name);
    }
    // A column name inside a key/value condition is a text value, not a name.
    const auto kv = read_filter(filters[0]).clauses[0];
    EXPECT_EQ(lumo::to_sql_key_value(kv, "key", "value"), "( ([key] = 'a]b' AND [value] = 1) )");
    EXPECT_THROW(lumo::to_sql_key_value(kv, "key", "va]lue"), lumo::invalid_sql_name);
    EXPECT_THROW(lumo::quote_sql_name(std::string("a\0b", 3)), lumo::invalid_sql_name);
}

TEST(SqlFilterOrderBy, RendersAndRefuses) {
    using dir = sql_orderby_clause::sort_direction;
    EXPECT_EQ(lumo::to_sql(sql_orderby{}), "");
    EXPECT_EQ(lumo::to_sql(sql_orderby{{"name", dir::desc}, {"[Recipes].[recipe_id]", dir::asc}}),
              "ORDER BY [name] DESC, [Recipes].[recipe_id] ASC");
    EXPECT_EQ(lumo::to_sql(sql_orderby{{"[Alarms].[timestamp_in]", dir::asc}}), "ORDER BY [Alarms].[timestamp_in] ASC");
    for (const char* bad : {"a]b", "[a]b]", "[a].b]", "[a]]", "[]", "[a][b]", "[a].[b]x]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(lumo::to_sql(sql_orderby{{bad, dir::asc}}), lumo::invalid_sql_name);
    }
    EXPECT_THROW(lumo::to_sql(sql_orderby{{"a", static_cast<dir>(2)}}), lumo::serialization::serialization_error);
    const auto order = lumo::serialization::read_or_throw<sql_orderby>(
        lumo::json::parse(R"([{"column":"t","order":"DESC"},{"column":"u","order":"ASC"}])"));
    EXPECT_EQ(lumo::to_sql(order), "ORDER BY [t] DESC, [u] ASC");
}

TEST(SqlFilterRender, EscapeForms) {
    EXPECT_EQ(lumo::sql_escape(std::string_view("it's")), "it''s");
    EXPECT_EQ(lumo::sql_escape(std::string("''")), "''''");
    EXPECT_EQ(lumo::sql_escape(std::string_view("")), "");
}

}  // namespace
