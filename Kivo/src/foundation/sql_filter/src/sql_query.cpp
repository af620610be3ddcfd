#include <lumo/sql_filter/sql_query.hpp>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace lumo {

namespace {

using sqlite3pp::value;
using sqlite3pp::value_type;

bool text_less(std::string_view a, std::string_view b) noexcept { return a.compare(b) < 0; }

// A text that is no number counts as true, as SQLite would not read it as zero either way.
bool truthy(const value& v) {
    try {
        return v.as_bool();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

bool value_less(const value& l, const value& r) {
    const value_type lt = l.type();
    switch (r.type()) {
        case value_type::boolean: {
            const bool b = r.bool_ref();
            switch (lt) {
                case value_type::boolean:
                    return !l.bool_ref() && b;
                case value_type::int64:
                    return l.int64_ref() == 0 && b;
                case value_type::uint64:
                    return l.uint64_ref() == 0 && b;
                case value_type::real:
                    return l.real_ref() == 0.0 && b;
                default:
                    return !truthy(l) && b;
            }
        }
        case value_type::int64: {
            const std::int64_t s = r.int64_ref();
            switch (lt) {
                case value_type::boolean:
                    return !l.bool_ref() && s != 0;
                case value_type::int64:
                    return l.int64_ref() < s;
                case value_type::uint64:
                    return s >= 0 && l.uint64_ref() < static_cast<std::uint64_t>(s);
                case value_type::real:
                    return l.real_ref() < static_cast<double>(s);
                default:
                    return text_less(l.as_string(), std::to_string(s));
            }
        }
        case value_type::uint64: {
            const std::uint64_t u = r.uint64_ref();
            switch (lt) {
                case value_type::boolean:
                    return !l.bool_ref() && u != 0;
                case value_type::int64:
                    return l.int64_ref() < 0 || static_cast<std::uint64_t>(l.int64_ref()) < u;
                case value_type::uint64:
                    return l.uint64_ref() < u;
                case value_type::real:
                    return l.real_ref() < static_cast<double>(u);
                default:
                    return text_less(l.as_string(), std::to_string(u));
            }
        }
        case value_type::real: {
            const double d = r.real_ref();
            switch (lt) {
                case value_type::boolean:
                    return !l.bool_ref() && d != 0.0;
                case value_type::int64:
                    return static_cast<double>(l.int64_ref()) < d;
                case value_type::uint64:
                    return static_cast<double>(l.uint64_ref()) < d;
                case value_type::real:
                    return l.real_ref() < d;
                default:
                    return text_less(l.as_string(), r.as_string());
            }
        }
        default:
            return text_less(l.as_string(), r.as_string());
    }
}

sql_query::sql_query(std::string head, sqlite3pp::database& db) : db_(db), head_(std::move(head)) {}

void sql_query::changed() noexcept {
    base_.clear();
    full_.clear();
}

void sql_query::add_where(std::string condition) {
    changed();
    conditions_.push_back(std::move(condition));
}

void sql_query::add_where(const sql_filter& filter) {
    // Rendered into a copy first: a refused name leaves the query as it was.
    sql_bindings values = condition_values_;
    std::string condition = to_sql(filter, values);
    changed();
    conditions_.push_back(std::move(condition));
    condition_values_ = std::move(values);
}

void sql_query::add_matching_filters(std::optional<std::string_view> location, sql_filter filter) {
    std::erase_if(filter.clauses, [&](const sql_column_filter& f) {
        if (!location) return f.location.has_value();
        return !f.location || *f.location != *location;
    });
    add_where(filter);
}

std::vector<value> sql_query::run_subquery(const sql_column_filter& filter, std::string_view key_column,
                                           std::string_view value_column, std::string_view subquery_head) {
    sql_bindings values;
    std::string sql(subquery_head);
    sql += " WHERE ";
    sql += to_sql_key_value(filter, key_column, value_column, values);
    sqlite3pp::statement stmt = db_.prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) stmt.bind_named(values.name(i), values.values()[i]);
    std::vector<value> collected;
    sqlite3pp::result rows(stmt);
    for (const auto& row : rows) collected.push_back(row.at(std::size_t{0}));  // a copy owns its text
    return collected;
}

void sql_query::add_column_filters(const std::string& column, std::string_view location, sql_filter filter,
                                   std::string_view key_column, std::string_view value_column,
                                   std::string_view subquery_head) {
    quote_sql_name(column);  // refused before anything runs
    changed();
    value_set& set = sets_[column];
    const bool all = filter.mode == sql_column_filter::conjunction_mode::and_;
    for (const auto& f : filter.clauses) {
        if (!f.location || *f.location != location) continue;
        if (f.clauses.empty()) continue;
        if (all && !set.unevaluated && set.values.empty()) continue;  // an empty intersection stays empty
        std::vector<value> found = run_subquery(f, key_column, value_column, subquery_head);
        if (all) {
            std::stable_sort(found.begin(), found.end(), value_less);
            if (set.unevaluated) {
                set.values = std::move(found);
            } else {
                std::vector<value> both;
                auto a = set.values.begin();
                auto b = found.begin();
                while (a != set.values.end() && b != found.end()) {
                    if (value_less(*a, *b)) {
                        ++a;
                    } else if (value_less(*b, *a)) {
                        ++b;
                    } else {
                        both.push_back(std::move(*a));
                        ++a;
                        ++b;
                    }
                }
                set.values = std::move(both);
            }
        } else {
            set.values.insert(set.values.end(), std::make_move_iterator(found.begin()),
                              std::make_move_iterator(found.end()));
            // Stable: a comparison across kinds need not be a strict order, and a merge stays in bounds anyway.
            std::stable_sort(set.values.begin(), set.values.end(), value_less);
        }
        set.unevaluated = false;
    }
}

void sql_query::set_order_by(sql_orderby order) {
    changed();
    order_ = std::move(order);
}

void sql_query::set_limit(std::int64_t limit) {
    changed();
    limit_ = limit;
}

void sql_query::set_offset(std::int64_t offset) {
    changed();
    offset_ = offset;
}

void sql_query::build_base() {
    statement_values_ = condition_values_;
    std::vector<std::string> where = conditions_;
    for (const auto& [column, set] : sets_) {
        if (set.unevaluated) continue;
        std::string in = quote_sql_name(column) + " IN (NULL";
        for (const auto& v : set.values) {
            in += ", ";
            in += statement_values_.add(v);
        }
        in += ")";
        where.push_back(std::move(in));
    }
    base_ = head_;
    base_ += ' ';
    if (!where.empty()) {
        base_ += "WHERE ";
        for (std::size_t i = 0; i < where.size(); ++i) {
            if (i) base_ += " AND ";
            base_ += '(';
            base_ += where[i];
            base_ += ')';
        }
    }
    base_ += ' ';
}

const std::string& sql_query::base_text() {
    if (base_.empty()) build_base();
    return base_;
}

const std::string& sql_query::full_text() {
    if (!full_.empty()) return full_;
    std::string text = base_text();
    text += ' ';
    text += to_sql(order_);
    text += ' ';
    if (limit_ >= 0) {
        text += "LIMIT " + std::to_string(limit_);
        if (offset_ >= 0) text += ' ';
        if (offset_ > 0) text += "OFFSET " + std::to_string(offset_);
    } else if (offset_ > 0) {
        text += "OFFSET " + std::to_string(offset_);
    }
    full_ = std::move(text);
    return full_;
}

const sql_bindings& sql_query::bindings() {
    base_text();
    return statement_values_;
}

void sql_query::bind(sqlite3pp::statement& stmt) {
    const auto& values = bindings();
    for (std::size_t i = 0; i < values.size(); ++i) stmt.bind_named(values.name(i), values.values()[i]);
}

sqlite3pp::statement sql_query::prepare_text(const std::string& sql) {
    sqlite3pp::statement stmt = db_.prepare(sql);
    bind(stmt);
    return stmt;
}

std::int64_t sql_query::count() {
    if (count_ >= 0) return count_;
    sqlite3pp::statement stmt = prepare_text("SELECT COUNT(*) FROM (" + base_text() + ")");
    sqlite3pp::result rows(stmt);
    auto it = rows.begin();
    if (it == rows.end()) return -1;
    count_ = it->at(std::size_t{0}).as_int64();
    return count_;
}

sqlite3pp::result sql_query::execute() {
    auto stmt = std::make_unique<sqlite3pp::statement>(prepare_text(full_text()));
    std::error_code ec;
    sqlite3pp::result rows(stmt, ec);
    if (sqlite3pp::failed(ec)) sqlite3pp::throw_statement_error(*stmt, ec);
    return rows;
}

void sql_query::execute(sqlite3pp::result& out) { out = execute(); }

void sql_query::prepare(sqlite3pp::statement& stmt) { stmt = prepare_text(full_text()); }

void sql_query::prepare_paged(sqlite3pp::statement& stmt, std::string_view limit_expression,
                              std::string_view offset_expression) {
    std::string sql = full_text();
    sql += " LIMIT ";
    sql += limit_expression;
    sql += " OFFSET ";
    sql += offset_expression;
    stmt = prepare_text(sql);
}

}  // namespace lumo
