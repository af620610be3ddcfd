#include <lumo/kivo/list_query/list_query.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lumo::kivo::kivoshell3;
namespace s = lumo::serialization;

enum class algorithm { rsa, ec };
constexpr auto serialization_names(s::type_tag<algorithm>) noexcept {
    return s::enum_names(s::value_name(algorithm::rsa, "rsa"), s::value_name(algorithm::ec, "ec"));
}

struct row {
    std::string name;
    std::optional<std::string> note;
    std::int64_t number = 0;
    std::uint32_t count = 0;
    bool flag = false;
    algorithm algo = algorithm::rsa;
    std::optional<algorithm> optional_algo;
    std::optional<double> weight;  // an optional without ordering against clause values
    std::vector<int> tags;         // no comparison at all
};

const list_members<row>& row_table() {
    static const list_members<row> table{
        member("name", &row::name),
        member("note", &row::note),
        member("number", "numberAlias", &row::number),
        member("count", &row::count),
        member("flag", &row::flag),
        member("algo", &row::algo),
        member("optional_algo", "optionalAlgo", &row::optional_algo),
        member("weight", &row::weight),
        member("tags", &row::tags),
    };
    return table;
}

// The frames of a failed read as one line: ".key" a member, "[i]" an index, "~" a frame without path
// element, "{n}" the n alternatives of a variant; then the innermost reason and the expected type.
std::string describe(const s::deserialization_context& ctx) {
    std::string out;
    const s::error_frame* last = nullptr;
    for (const auto& frame : ctx) {
        if (const auto* f = std::get_if<s::error_frame>(&frame)) {
            last = f;
            if (f->is_member())
                out += "." + f->member();
            else if (f->is_index())
                out += "[" + std::to_string(f->index()) + "]";
            else
                out += "~";
        } else {
            out += "{" + std::to_string(std::get<std::vector<s::deserialization_context>>(frame).size()) + "}";
        }
    }
    if (last) {
        out += ":" + std::string(s::to_string(last->reason));
        if (!last->expected.empty()) out += "(" + std::string(last->expected) + ")";
    }
    return out;
}

std::string read_error(const char* text) {
    try {
        (void)s::read_or_throw<filter_parameters>(lumo::json::parse(text));
    } catch (const s::exception_with_context& e) {
        return describe(e.context());
    }
    return "read";
}

TEST(ListQueryReader, ErrorTable) {
    struct case_t {
        const char* json;
        const char* error;
    };
    const case_t cases[] = {
        {R"([])", "~:invalid type(object)"},
        {R"({"filter":{"clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"=","value":1},
           {"operator":"LIKE","value":1}]}]}})",
         "~.filter~.clauses[0].clauses[1].operator:invalid value"},
        {R"({"filter":{"clauses":[{"column":"a","clauses":[]}]}})", "~.filter~.clauses[0].mode:missing struct member"},
        {R"({"filter":{"mode":"or","clauses":[]}})", "~.filter~.mode:invalid value"},
        {R"({"filter":{}})", "~.filter~.clauses:missing struct member"},
        {R"({"filter":{"clauses":{}}})", "~.filter~.clauses:invalid type(array)"},
        {R"({"filter":[]})", "~.filter~:invalid type(object)"},
        {R"({"filter":{"clauses":[{"column":"a","mode":"AND","clauses":[{"operator":7,"value":1}]}]}})",
         "~.filter~.clauses[0].clauses[0].operator:invalid type(string)"},
        {R"({"filter":{"clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"=","value":true}]}]}})",
         "~.filter~.clauses[0].clauses[0].value{5}:invalid type"},
        {R"({"filter":{"clauses":[{"column":"a","mode":"AND","clauses":[{"operator":"="}]}]}})",
         "~.filter~.clauses[0].clauses[0].value:missing struct member"},
        {R"({"filter":{"clauses":[{"column":5,"mode":"AND","clauses":[]}]}})",
         "~.filter~.clauses[0].column{2}:invalid type"},
        {R"({"filter":{"clauses":[{"column":"a","mode":"AND","clauses":[],"location":5}]}})",
         "~.filter~.clauses[0].location~:invalid type(string)"},
        {R"({"sort":[{"column":"a"}]})", "~.sort~[0].order:missing struct member"},
        {R"({"sort":{}})", "~.sort~:invalid type(array)"},
        {R"({"sort":[{"column":1,"order":"ASC"}]})", "~.sort~[0].column:invalid type(string)"},
        {R"({"sort":[{"column":"a","order":"asc"}]})", "~.sort~[0].order:invalid value"},
        {R"({"limit":"10"})", "~.limit~:invalid type(integer)"},
        {R"({"offset":10.5})", "~.offset~:invalid type(integer)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(ListQueryReader, ValidForms) {
    const auto read = [](const char* text) { return s::read_or_throw<filter_parameters>(lumo::json::parse(text)); };
    EXPECT_EQ(read("{}"), filter_parameters{});
    EXPECT_EQ(read(R"({"filter":null,"sort":null,"limit":null,"offset":null,"other":[1]})"), filter_parameters{});

    const auto p = read(R"({"filter":{"clauses":[{"column":["a","b"],"mode":"OR","clauses":[
        {"operator":"<>","value":5},{"operator":"like","value":-5},{"operator":"==","value":5.0},
        {"operator":"is","value":1e2},{"operator":"=","value":"5","operand":null,"x":1}],"location":null}]},
        "sort":[],"limit":18446744073709551615,"offset":-1})");
    ASSERT_TRUE(p.filter);
    EXPECT_EQ(p.filter->mode, lumo::sql_column_filter::conjunction_mode::and_);
    const auto& column = p.filter->clauses.at(0);
    EXPECT_EQ(column_string(column), "a.b");
    EXPECT_FALSE(column.location);
    using op = lumo::sql_column_filter::operators;
    const auto& c = column.clauses;
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].op, op::not_equal);
    EXPECT_EQ(std::get<std::uint64_t>(c[0].value), 5u);
    EXPECT_EQ(std::get<std::int64_t>(c[1].value), -5);
    EXPECT_EQ(c[2].op, op::equal);
    EXPECT_EQ(std::get<double>(c[2].value), 5.0);
    EXPECT_EQ(std::get<double>(c[3].value), 100.0);
    EXPECT_EQ(std::get<std::string>(c[4].value), "5");
    EXPECT_TRUE(p.sort && p.sort->empty());
    EXPECT_EQ(p.limit, -1);
    EXPECT_EQ(p.offset, -1);
}

lumo::sql_column_filter::clause clause(const char* op, const lumo::json& value) {
    return s::read_or_throw<lumo::sql_column_filter::clause>(lumo::json{{"operator", op}, {"value", value}});
}

bool holds(const row& r, const char* column, const char* op, const lumo::json& value) {
    const auto* m = find_member(row_table(), column);
    EXPECT_NE(m, nullptr) << column;
    return m && compare(m->value(r), clause(op, value));
}

TEST(ListQueryEvaluation, ComparisonTable) {
    row a;
    a.name = "abc";
    a.number = -1;
    a.count = 7;
    a.flag = true;
    a.algo = algorithm::rsa;
    row b = a;
    b.note = "m";
    b.number = 5;
    b.flag = false;
    b.optional_algo = algorithm::ec;
    b.weight = 1.5;

    const lumo::json null = nullptr;
    const lumo::json unsigned_max = std::numeric_limits<std::uint64_t>::max();
    struct case_t {
        const row* r;
        const char* column;
        const char* op;
        lumo::json value;
        bool expected;
    };
    const case_t cases[] = {
        // text
        {&a, "name", "=", "abc", true},
        {&a, "name", "=", 5, false},
        {&a, "name", "!=", null, true},
        {&a, "name", "<", "abd", true},
        {&a, "name", "<", "ab", false},
        {&a, "name", ">", "ab", true},
        {&a, "name", ">", "\xC3\xA4", false},  // bytes compare unsigned
        {&a, "name", "like", "A_C", true},
        {&a, "name", "like", "a%", true},
        {&a, "name", "like", "b%", false},
        {&a, "name", "like", "a.c", false},
        {&a, "name", "like", "%%%c", true},
        {&a, "name", "is", null, false},
        // optional text, absent
        {&a, "note", "=", null, true},
        {&a, "note", "<", "x", true},
        {&a, "note", "<=", 5, true},
        {&a, "note", "!=", "x", true},
        {&a, "note", "=", "x", false},
        {&a, "note", "like", "%", false},
        {&a, "note", ">=", null, true},
        {&a, "note", ">", null, false},
        // optional text, present
        {&b, "note", "!=", null, true},
        {&b, "note", "=", null, false},
        {&b, "note", ">=", null, false},
        {&b, "note", ">=", "m", true},
        {&b, "note", "<", "a", false},
        {&b, "note", "like", "M", true},
        {&b, "note", "=", 1, false},
        // integers
        {&a, "number", "<", 0, true},
        {&a, "number", "=", -1, true},
        {&a, "number", "=", 0.5, false},
        {&a, "number", ">", -2, true},
        {&a, "number", "=", unsigned_max, false},
        {&a, "number", "<=", unsigned_max, true},
        {&b, "number", ">", 4.5, true},
        {&b, "number", "=", "5", false},
        {&b, "number", "!=", "5", true},
        {&b, "number", "like", 5, false},
        {&b, "numberAlias", "=", 5, true},
        {&a, "count", ">", -3, true},
        {&a, "count", "=", 7, true},
        {&a, "count", ">=", unsigned_max, false},
        // booleans
        {&a, "flag", "=", 1, true},
        {&a, "flag", "=", 2, true},
        {&a, "flag", "=", -1, true},
        {&a, "flag", "=", 0, false},
        {&a, "flag", ">", 0, true},
        {&a, "flag", ">=", 1, true},
        {&a, "flag", ">", 0.5, true},
        {&a, "flag", "<", 2, false},
        {&a, "flag", "!=", "1", true},
        {&b, "flag", "=", 0, true},
        {&b, "flag", ">=", 0, true},
        {&b, "flag", ">", 0, false},
        {&b, "flag", "<", 1, false},
        // enumerations
        {&a, "algo", "=", "rsa", true},
        {&a, "algo", "<=", "rsa", true},
        {&a, "algo", "!=", "ec", true},
        {&a, "algo", "=", "RSA", false},
        {&a, "algo", "<", "rsa", false},
        {&a, "algo", "!=", 1, true},
        {&a, "optional_algo", "=", null, true},
        {&a, "optionalAlgo", "<", "ec", true},
        {&a, "optional_algo", "=", "ec", false},
        {&b, "optional_algo", "=", "ec", true},
        {&b, "optional_algo", "!=", null, true},
        {&b, "optional_algo", ">", "ec", false},
        {&b, "optional_algo", "=", 1, false},
        // optional without ordering
        {&a, "weight", "=", null, true},
        {&b, "weight", "!=", null, true},
        {&b, "weight", "=", 1.5, false},
        {&b, "weight", "!=", 1.5, true},
        {&a, "weight", "<", 1, true},
        {&b, "weight", "<", 1, false},
        // without comparison
        {&a, "tags", "!=", null, true},
        {&a, "tags", "=", null, false},
        {&a, "tags", "like", "%", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holds(*c.r, c.column, c.op, c.value), c.expected)
            << c.column << " " << c.op << " " << c.value.dump() << (c.r == &a ? " (a)" : " (b)");
}

TEST(ListQueryEvaluation, LikeMatchesWholeTextWithinOneLine) {
    EXPECT_TRUE(like_match("", ""));
    EXPECT_TRUE(like_match("", "%"));
    EXPECT_FALSE(like_match("", "_"));
    EXPECT_TRUE(like_match("Motor.Speed", "motor._peed"));
    EXPECT_FALSE(like_match("abc", "ab"));
    EXPECT_FALSE(like_match("a\nb", "a%b"));
    EXPECT_FALSE(like_match("a\rb", "a_b"));
    EXPECT_TRUE(like_match("a\nb", "a\nB"));
    EXPECT_TRUE(like_match("(x)[y]{z}|^$+?*\\", "(x)[y]{z}|^$+?*\\"));
    EXPECT_FALSE(like_match("xyz", "x*"));
    // Many wildcards over a long text stay cheap: no backtracking explosion.
    EXPECT_FALSE(like_match(std::string(5000, 'a'), std::string(200, '%') + "b"));
}

std::vector<row> numbered(int n) {
    std::vector<row> rows;
    for (int i = 1; i <= n; ++i) {
        row r;
        r.name = "r" + std::to_string(i);
        r.number = i;
        rows.push_back(r);
    }
    return rows;
}

filter_parameters params(const char* text) { return s::read_or_throw<filter_parameters>(lumo::json::parse(text)); }

std::vector<std::int64_t> numbers(const list_page<row>& page) {
    std::vector<std::int64_t> out;
    for (const auto& r : page.records) out.push_back(r.number);
    return out;
}

TEST(ListQueryEvaluation, FilterTreeRules) {
    struct case_t {
        const char* parameters;
        std::vector<std::int64_t> kept;
    };
    const case_t cases[] = {
        {R"({})", {1, 2, 3}},
        {R"({"filter":{"mode":"OR","clauses":[]}})", {1, 2, 3}},
        {R"({"filter":{"mode":"OR","clauses":[{"column":"nothing","mode":"AND","clauses":[]}]}})", {}},
        {R"({"filter":{"clauses":[{"column":"nothing","mode":"AND","clauses":[]}]}})", {}},
        {R"({"filter":{"clauses":[{"column":"Number","mode":"AND","clauses":[]}]}})", {}},
        {R"({"filter":{"clauses":[{"column":"number","mode":"AND","clauses":[]}]}})", {1, 2, 3}},
        {R"({"filter":{"clauses":[{"column":"number","mode":"OR","clauses":[]}]}})", {}},
        {R"({"filter":{"clauses":[{"column":"number","mode":"AND","location":"property",
            "clauses":[{"operator":">","value":1}]}]}})",
         {2, 3}},
        {R"({"filter":{"clauses":[{"column":"number","mode":"AND","location":"item",
            "clauses":[{"operator":">","value":1}]}]}})",
         {}},
        {R"({"filter":{"clauses":[{"column":"number","mode":"OR","clauses":[
            {"operator":"=","value":1},{"operator":"=","value":3}]}]}})",
         {1, 3}},
        {R"({"filter":{"mode":"OR","clauses":[{"column":"number","mode":"AND","clauses":[{"operator":"=","value":1}]},
            {"column":"name","mode":"AND","clauses":[{"operator":"like","value":"R2"}]}]}})",
         {1, 2}},
        {R"({"filter":{"clauses":[{"column":"numberAlias","mode":"AND","clauses":[{"operator":"<","value":3}]},
            {"column":"name","mode":"AND","clauses":[{"operator":"!=","value":"r1"}]}]}})",
         {2}},
        {R"({"filter":{"clauses":[{"column":["num","ber"],"mode":"AND","clauses":[]}]}})", {}},
    };
    for (const auto& c : cases) {
        const auto page = apply_filter_parameters(numbered(3), row_table(), params(c.parameters));
        EXPECT_EQ(numbers(page), c.kept) << c.parameters;
        EXPECT_EQ(page.total_count, static_cast<std::int64_t>(c.kept.size())) << c.parameters;
    }
}

TEST(ListQueryEvaluation, TwoSortKeysAndASkippedOne) {
    std::vector<row> rows;
    for (const auto& [name, number] : std::vector<std::pair<std::string, std::int64_t>>{
             {"b", 3}, {"a", 2}, {"b", 1}, {"B", 9}, {"ab", 0}, {"b", 2}}) {
        row r;
        r.name = name;
        r.number = number;
        rows.push_back(r);
    }
    const auto page = apply_filter_parameters(
        rows, row_table(), params(R"({"sort":[{"column":"unknown","order":"DESC"},{"column":"name","order":"DESC"},
                           {"column":"number","order":"ASC"}]})"));
    std::vector<std::string> order;
    for (const auto& r : page.records) order.push_back(r.name + std::to_string(r.number));
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3", "ab0", "a2", "B9"}));

    // Absent optional texts come first ascending; booleans false before true.
    rows[0].note = "x";
    rows[1].note = "c";
    rows[2].flag = true;
    const auto by_note = apply_filter_parameters(
        rows, row_table(), params(R"({"sort":[{"column":"note","order":"ASC"},{"column":"flag","order":"DESC"}]})"));
    std::vector<std::string> notes;
    for (const auto& r : by_note.records) notes.push_back(r.note.value_or("-") + (r.flag ? "1" : "0"));
    EXPECT_EQ(notes, (std::vector<std::string>{"-1", "-0", "-0", "-0", "c0", "x0"}));
}

TEST(ListQueryEvaluation, PagingTable) {
    struct case_t {
        const char* parameters;
        std::vector<std::int64_t> page;
    };
    const case_t cases[] = {
        {R"({"offset":8})", {9, 10}},
        {R"({"offset":10})", {}},
        {R"({"offset":-3})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {R"({"offset":0,"limit":20})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {R"({"limit":-3})", {1, 2, 3, 4, 5, 6, 7}},
        {R"({"limit":-10})", {}},
        {R"({"limit":0})", {}},
        {R"({"offset":2,"limit":-3})", {3, 4, 5, 6, 7}},
        {R"({"offset":2,"limit":3})", {3, 4, 5}},
        {R"({"limit":-9223372036854775808})", {}},
        {R"({"limit":18446744073709551615})", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {R"({"offset":9223372036854775807})", {}},
    };
    for (const auto& c : cases) {
        const auto page = apply_filter_parameters(numbered(10), row_table(), params(c.parameters));
        EXPECT_EQ(numbers(page), c.page) << c.parameters;
        EXPECT_EQ(page.total_count, 10) << c.parameters;
    }
}

TEST(ListQueryEvaluation, CustomMemberBringsItsOwnRules) {
    list_members<row> table = row_table();
    table.push_back(custom_member<row>(
        "even", "even",
        [](const row& r, const lumo::sql_column_filter::clause& c) {
            return c.op == lumo::sql_column_filter::operators::equal && r.number % 2 == 0;
        },
        [](const row& x, const row& y) { return static_cast<int>(x.number % 2) - static_cast<int>(y.number % 2); }));
    const auto page = apply_filter_parameters(
        numbered(6), table,
        params(R"({"filter":{"clauses":[{"column":"even","mode":"AND","clauses":[{"operator":"=","value":null}]}]},
                   "sort":[{"column":"number","order":"DESC"}]})"));
    EXPECT_EQ(numbers(page), (std::vector<std::int64_t>{6, 4, 2}));
}

}  // namespace
