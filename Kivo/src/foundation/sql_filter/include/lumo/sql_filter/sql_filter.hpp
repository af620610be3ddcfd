#pragma once

// Filter and sort records of list requests and the SQL text made from them.
//
// Names (columns, operands, sort columns) are written between square brackets; a name that cannot be
// written that way is refused with `invalid_sql_name`. Values have two renderings: as SQL literals
// (`to_sql` of a value, for logs and for callers that build their own SQL from trusted data) and as
// named parameters collected in `sql_bindings`, which is what every statement run against a
// database uses.

#include <lumo/sqlite3pp/sqlite_value.hpp>
#include <lumo/utils/serialization/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumo {

// A name that cannot be written between square brackets (empty, or holding "]" or a NUL byte).
class invalid_sql_name : public std::invalid_argument {
public:
    explicit invalid_sql_name(std::string_view name);
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

struct sql_column_filter {
    enum class conjunction_mode : std::int32_t { and_ = 0, or_ = 1 };

    enum class operators : std::int32_t {
        equal = 0,
        not_equal = 1,
        less = 2,
        greater = 3,
        less_equal = 4,
        greater_equal = 5,
        like = 6,
        is = 7,
    };

    // JSON null, a string, a non-negative integer, a negative integer, any other number: tried in this order.
    using value_type = std::variant<std::nullptr_t, std::string, std::uint64_t, std::int64_t, double>;
    // A column name, or a property path whose parts are joined with ".".
    using column_type = std::variant<std::string, std::vector<std::string>>;

    struct clause {
        operators op = operators::equal;
        value_type value{};
        // When set, compared instead of the column filter's column.
        std::optional<std::string> operand;

        friend bool operator==(const clause&, const clause&) = default;

        friend constexpr auto serialization_fields(serialization::type_tag<clause>) {
            using serialization::field;
            return serialization::record(field("operator", &clause::op), field("value", &clause::value),
                                         field("operand", &clause::operand));
        }
    };

    column_type column;
    conjunction_mode mode = conjunction_mode::and_;
    // Where the column lives ("property", "item", "attribute"); absent for the queried table's own columns.
    std::optional<std::string> location;
    std::vector<clause> clauses;

    friend bool operator==(const sql_column_filter&, const sql_column_filter&) = default;

    friend constexpr auto serialization_names(serialization::type_tag<conjunction_mode>) {
        using serialization::value_name;
        return serialization::enum_names(value_name(conjunction_mode::and_, "AND"),
                                         value_name(conjunction_mode::or_, "OR"));
    }

    friend constexpr auto serialization_names(serialization::type_tag<operators>) {
        using serialization::value_name;
        return serialization::enum_names(value_name(operators::equal, "=", "=="),
                                         value_name(operators::not_equal, "!=", "<>"), value_name(operators::less, "<"),
                                         value_name(operators::greater, ">"), value_name(operators::less_equal, "<="),
                                         value_name(operators::greater_equal, ">="),
                                         value_name(operators::like, "like"), value_name(operators::is, "is"));
    }

    friend constexpr auto serialization_fields(serialization::type_tag<sql_column_filter>) {
        using serialization::field;
        return serialization::record(
            field("column", &sql_column_filter::column), field("mode", &sql_column_filter::mode),
            field("clauses", &sql_column_filter::clauses), field("location", &sql_column_filter::location));
    }
};

struct sql_filter {
    sql_column_filter::conjunction_mode mode = sql_column_filter::conjunction_mode::and_;
    std::vector<sql_column_filter> clauses;

    friend bool operator==(const sql_filter&, const sql_filter&) = default;

    friend constexpr auto serialization_fields(serialization::type_tag<sql_filter>) {
        using serialization::field;
        // Without "mode" the column filters must all hold.
        return serialization::record(serialization::keeps("mode", &sql_filter::mode),
                                     field("clauses", &sql_filter::clauses));
    }
};

struct sql_orderby_clause {
    enum class sort_direction : std::int32_t { asc = 0, desc = 1 };

    std::string column;
    sort_direction order = sort_direction::asc;

    friend bool operator==(const sql_orderby_clause&, const sql_orderby_clause&) = default;

    friend constexpr auto serialization_names(serialization::type_tag<sort_direction>) {
        using serialization::value_name;
        return serialization::enum_names(value_name(sort_direction::asc, "ASC"),
                                         value_name(sort_direction::desc, "DESC"));
    }

    friend constexpr auto serialization_fields(serialization::type_tag<sql_orderby_clause>) {
        using serialization::field;
        return serialization::record(field("column", &sql_orderby_clause::column),
                                     field("order", &sql_orderby_clause::order));
    }
};

// Most significant first.
using sql_orderby = std::vector<sql_orderby_clause>;

// Values of a statement as named parameters ":_p1", ":_p2", ... in the order they were added; `add`
// returns the name that stands for the value in the SQL text. Names (not "?NNN" numbers) keep them apart
// from any parameters of the caller's own SQL.
class sql_bindings {
public:
    sql_bindings() = default;
    // Continues the numbering after `already_used` values of another list bound to the same statement.
    explicit sql_bindings(std::size_t already_used) : offset_(already_used) {}

    std::string add(sqlite3pp::value v);
    // The parameter name of the value at `index` (0-based) of this list.
    std::string name(std::size_t index) const;
    const std::vector<sqlite3pp::value>& values() const noexcept { return values_; }
    std::vector<sqlite3pp::value>& values() noexcept { return values_; }
    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    void clear() noexcept { values_.clear(); }

private:
    std::size_t offset_ = 0;
    std::vector<sqlite3pp::value> values_;
};

// "[name]", or `invalid_sql_name`.
std::string quote_sql_name(std::string_view name);

// The text with every single quote doubled.
std::string sql_escape(std::string_view text);
std::string sql_escape(std::string&& text);

// A double as an SQL number that reads back as the same double: six decimals ("2.500000") whenever
// those hold the value exactly, otherwise the shortest exact form ("1e-07"). Infinities become
// numbers that SQLite reads as infinities, NaN becomes NULL.
std::string sql_real_literal(double d);

// The name a column filter compares: its column, or its property path joined with ".".
std::string column_name(const sql_column_filter& filter);

std::string to_sql(sql_column_filter::operators op);
std::string to_sql(const sql_column_filter::value_type& value);
std::string to_sql(const sql_column_filter::clause& clause, std::string_view column);
std::string to_sql(const sql_column_filter& filter);
std::string to_sql(const sql_filter& filter);
std::string to_sql_key_value(const sql_column_filter& filter, std::string_view key_column,
                             std::string_view value_column);
// "ORDER BY ..." or an empty text. A direction outside the enumeration throws
// serialization::serialization_error.
std::string to_sql(const sql_orderby& order);

// The same conditions with every value (and the key text of a key/value condition) bound as a parameter.
sqlite3pp::value to_value(const sql_column_filter::value_type& value);
std::string to_sql(const sql_column_filter::clause& clause, std::string_view column, sql_bindings& bindings);
std::string to_sql(const sql_column_filter& filter, sql_bindings& bindings);
std::string to_sql(const sql_filter& filter, sql_bindings& bindings);
std::string to_sql_key_value(const sql_column_filter& filter, std::string_view key_column,
                             std::string_view value_column, sql_bindings& bindings);

}  // namespace lumo
