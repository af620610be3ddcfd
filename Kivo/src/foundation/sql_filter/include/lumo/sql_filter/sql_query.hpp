#pragma once

// One SELECT of a list request: the caller's head (columns, FROM and JOINs), conditions, filters, sort
// and paging, assembled once and run on a connection of the SQLite wrapper. Filters on columns of a
// key/value side table are resolved when they are added: their sub-queries yield sets of row
// identifiers, and the statement receives an IN list per set.
//
// Every value of a filter, and every identifier of a set, is bound as a named parameter; `prepare`
// binds them, so callers bind only parameters of their own.

#include <lumo/sql_filter/sql_filter.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// The ordering of identifier sets: by the kind of the right operand, numbers numerically, everything
// else by its text.
bool value_less(const sqlite3pp::value& left, const sqlite3pp::value& right);

class sql_query {
public:
    struct value_set {
        bool unevaluated = true;
        // Ascending by value_less; duplicates are kept.
        std::vector<sqlite3pp::value> values;
    };

    sql_query(std::string head, sqlite3pp::database& db);

    // SQL text written by the caller's code, used unchanged (in parentheses).
    void add_where(std::string condition);
    // The filter's condition, "1" when it has no usable column filter.
    void add_where(const sql_filter& filter);
    // The column filters whose location equals `location` (both absent, or both present and equal).
    void add_matching_filters(std::optional<std::string_view> location, sql_filter filter);
    // The column filters at `location` (present and equal) become a set of identifiers for `column`: each
    // runs "<subquery_head> WHERE <key/value condition>" now and contributes column 0 of its rows.
    void add_column_filters(const std::string& column, std::string_view location, sql_filter filter,
                            std::string_view key_column, std::string_view value_column, std::string_view subquery_head);

    void set_order_by(sql_orderby order);
    void set_limit(std::int64_t limit);
    void set_offset(std::int64_t offset);
    std::int64_t limit() const noexcept { return limit_; }
    std::int64_t offset() const noexcept { return offset_; }
    // An OFFSET without LIMIT is no valid SQL for SQLite; callers refuse it before running.
    bool offset_without_limit() const noexcept { return offset_ > 0 && limit_ < 0; }

    // Rows of the statement without sort and paging; computed once per builder, so add every condition
    // first. -1 when the count query returned no row.
    std::int64_t count();

    sqlite3pp::result execute();
    void execute(sqlite3pp::result& out);
    // Prepares the statement and binds the filter values.
    void prepare(sqlite3pp::statement& stmt);
    // As prepare, with " LIMIT <limit_expression> OFFSET <offset_expression>" appended (for example the
    // caller's own ":limit" and ":offset", bound per page).
    void prepare_paged(sqlite3pp::statement& stmt, std::string_view limit_expression,
                       std::string_view offset_expression);

    const std::string& base_text();
    const std::string& full_text();
    // The values the statement binds, valid with the texts above.
    const sql_bindings& bindings();
    const std::map<std::string, value_set>& value_sets() const noexcept { return sets_; }

private:
    void changed() noexcept;
    void build_base();
    void bind(sqlite3pp::statement& stmt);
    sqlite3pp::statement prepare_text(const std::string& sql);
    std::vector<sqlite3pp::value> run_subquery(const sql_column_filter& filter, std::string_view key_column,
                                               std::string_view value_column, std::string_view subquery_head);

    sqlite3pp::database& db_;
    std::string head_;
    std::map<std::string, value_set> sets_;
    std::vector<std::string> conditions_;
    // Values of the conditions' parameters.
    sql_bindings condition_values_;
    sql_orderby order_;
    std::int64_t limit_ = -1;
    std::int64_t offset_ = -1;
    std::int64_t count_ = -1;
    std::string base_;
    std::string full_;
    // Condition values followed by the identifiers of the sets, as the base text numbers them.
    sql_bindings statement_values_;
};

}  // namespace lumo
