#include <lumo/sql_filter/sql_filter.hpp>

#include <lumo/utils/serialization/context.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace lumo {

namespace {

using conjunction_mode = sql_column_filter::conjunction_mode;
using operators = sql_column_filter::operators;

bool is_quotable(std::string_view name) noexcept {
    return !name.empty() && name.find(']') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view joiner(conjunction_mode mode) noexcept { return mode == conjunction_mode::or_ ? " OR " : " AND "; }

// "( a JOIN b JOIN c )"
std::string enclose_joined(const std::vector<std::string>& parts, conjunction_mode mode) {
    std::string out = "( ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += joiner(mode);
        out += parts[i];
    }
    out += " )";
    return out;
}

std::string compared_name(const sql_column_filter::clause& c, std::string_view column) {
    return quote_sql_name(c.operand ? std::string_view(*c.operand) : column);
}

// A sort column given already in brackets: one or more bracketed names joined by ".".
bool is_bracketed_path(std::string_view s) noexcept {
    std::size_t i = 0;
    for (;;) {
        if (i >= s.size() || s[i] != '[') return false;
        const std::size_t close = s.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        if (!is_quotable(s.substr(i + 1, close - i - 1))) return false;
        i = close + 1;
        if (i == s.size()) return true;
        if (s[i] != '.') return false;
        ++i;
    }
}

template <class Clause>
std::string render_column_filter(const sql_column_filter& filter, Clause&& render_clause) {
    if (filter.clauses.empty()) return {};
    const std::string column = column_name(filter);
    std::vector<std::string> parts;
    parts.reserve(filter.clauses.size());
    for (const auto& c : filter.clauses) parts.push_back(render_clause(c, column));
    return enclose_joined(parts, filter.mode);
}

template <class Column>
std::string render_filter(const sql_filter& filter, Column&& render_column) {
    std::vector<std::string> parts;
    for (const auto& column : filter.clauses) {
        if (column.clauses.empty()) continue;
        std::string text = render_column(column);
        if (!text.empty()) parts.push_back(std::move(text));
    }
    if (parts.empty()) return "1";
    return enclose_joined(parts, filter.mode);
}

template <class Clause>
std::string render_key_value(const sql_column_filter& filter, std::string_view key_column,
                             std::string_view value_column, Clause&& render_clause) {
    if (filter.clauses.empty()) return "1";
    const std::string key = quote_sql_name(key_column);
    const std::string column = column_name(filter);
    std::vector<std::string> parts;
    parts.reserve(filter.clauses.size());
    for (const auto& c : filter.clauses) {
        const std::string value = quote_sql_name(c.operand ? std::string_view(*c.operand) : value_column);
        parts.push_back(render_clause(c, key, column, value));
    }
    return enclose_joined(parts, filter.mode);
}

}  // namespace

invalid_sql_name::invalid_sql_name(std::string_view name) : std::invalid_argument("invalid SQL name"), name_(name) {}

std::string sql_bindings::add(sqlite3pp::value v) {
    values_.push_back(std::move(v));
    return name(values_.size() - 1);
}

std::string sql_bindings::name(std::size_t index) const { return ":_p" + std::to_string(offset_ + index + 1); }

std::string quote_sql_name(std::string_view name) {
    if (!is_quotable(name)) throw invalid_sql_name(name);
    std::string out;
    out.reserve(name.size() + 2);
    out += '[';
    out += name;
    out += ']';
    return out;
}

std::string sql_escape(std::string_view text) { return sql_escape(std::string(text)); }

std::string sql_escape(std::string&& text) {
    for (std::size_t pos = text.find('\''); pos != std::string::npos; pos = text.find('\'', pos + 2))
        text.insert(pos, 1, '\'');
    return std::move(text);
}

std::string sql_real_literal(double d) {
    if (std::isnan(d)) return "NULL";
    if (std::isinf(d)) return d > 0 ? "9e999" : "-9e999";
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 6);
    if (ec == std::errc()) {
        std::string fixed(buffer, end);
        if (std::strtod(fixed.c_str(), nullptr) == d) return fixed;
    }
    // Six decimals would change the value (1e-7 would become 0): the shortest exact form instead.
    const auto shortest_end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
    std::string shortest(buffer, shortest_end);
    if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
    return shortest;
}

std::string column_name(const sql_column_filter& filter) {
    if (const auto* name = std::get_if<std::string>(&filter.column)) return *name;
    const auto& path = std::get<std::vector<std::string>>(filter.column);
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) joined += '.';
        joined += path[i];
    }
    return joined;
}

std::string to_sql(operators op) {
    switch (op) {
        case operators::equal:
            return " = ";
        case operators::not_equal:
            return " <> ";
        case operators::less:
            return " < ";
        case operators::greater:
            return " > ";
        case operators::less_equal:
            return " <= ";
        case operators::greater_equal:
            return " >= ";
        case operators::like:
            return " LIKE ";
        case operators::is:
            return " IS ";
    }
    throw serialization::serialization_error(typeid(operators));
}

std::string to_sql(const sql_column_filter::value_type& value) {
    struct visitor {
        std::string operator()(std::nullptr_t) const { return "NULL"; }
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string&&.
        std::string operator()(const std::string& s) const {
            const std::string escaped = sql_escape(s);
            std::string quoted;
            quoted.reserve(escaped.size() + 2);
            quoted += '\'';
            quoted += escaped;
            quoted += '\'';
            return quoted;
        }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return sql_real_literal(d); }
    };
    return std::visit(visitor{}, value);
}

std::string to_sql(const sql_column_filter::clause& c, std::string_view column) {
    return compared_name(c, column) + to_sql(c.op) + to_sql(c.value);
}

std::string to_sql(const sql_column_filter& filter) {
    return render_column_filter(filter, [](const auto& c, std::string_view column) { return to_sql(c, column); });
}

std::string to_sql(const sql_filter& filter) {
    return render_filter(filter, [](const sql_column_filter& f) { return to_sql(f); });
}

std::string to_sql_key_value(const sql_column_filter& filter, std::string_view key_column,
                             std::string_view value_column) {
    return render_key_value(
        filter, key_column, value_column,
        [](const auto& c, const std::string& key, const std::string& column, const std::string& value) {
            return "(" + key + " = '" + sql_escape(column) + "' AND " + value + to_sql(c.op) + to_sql(c.value) + ")";
        });
}

std::string to_sql(const sql_orderby& order) {
    if (order.empty()) return {};
    std::string out = "ORDER BY ";
    bool first = true;
    for (const auto& clause : order) {
        if (!first) out += ", ";
        first = false;
        const std::string_view column = clause.column;
        if (!column.empty() && column.front() == '[' && column.back() == ']') {
            if (!is_bracketed_path(column)) throw invalid_sql_name(column);
            out += column;
        } else {
            out += quote_sql_name(column);
        }
        switch (clause.order) {
            case sql_orderby_clause::sort_direction::asc:
                out += " ASC";
                break;
            case sql_orderby_clause::sort_direction::desc:
                out += " DESC";
                break;
            default:
                throw serialization::serialization_error(typeid(sql_orderby_clause::sort_direction));
        }
    }
    return out;
}

sqlite3pp::value to_value(const sql_column_filter::value_type& value) {
    struct visitor {
        sqlite3pp::value operator()(std::nullptr_t) const { return {}; }
        sqlite3pp::value operator()(const std::string& s) const { return sqlite3pp::value(s); }
        sqlite3pp::value operator()(std::uint64_t u) const { return sqlite3pp::value(u); }
        sqlite3pp::value operator()(std::int64_t i) const { return sqlite3pp::value(i); }
        sqlite3pp::value operator()(double d) const { return sqlite3pp::value(d); }
    };
    return std::visit(visitor{}, value);
}

namespace {

// NULL needs no parameter: it compares the same written out.
std::string bound_value(const sql_column_filter::value_type& value, sql_bindings& bindings) {
    if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
    return bindings.add(to_value(value));
}

}  // namespace

std::string to_sql(const sql_column_filter::clause& c, std::string_view column, sql_bindings& bindings) {
    std::string out = compared_name(c, column) + to_sql(c.op);
    out += bound_value(c.value, bindings);
    return out;
}

std::string to_sql(const sql_column_filter& filter, sql_bindings& bindings) {
    return render_column_filter(filter,
                                [&](const auto& c, std::string_view column) { return to_sql(c, column, bindings); });
}

std::string to_sql(const sql_filter& filter, sql_bindings& bindings) {
    return render_filter(filter, [&](const sql_column_filter& f) { return to_sql(f, bindings); });
}

std::string to_sql_key_value(const sql_column_filter& filter, std::string_view key_column,
                             std::string_view value_column, sql_bindings& bindings) {
    return render_key_value(
        filter, key_column, value_column,
        [&](const auto& c, const std::string& key, const std::string& column, const std::string& value) {
            std::string out = "(" + key + " = " + bindings.add(sqlite3pp::value(column));
            out += " AND " + value + to_sql(c.op);
            out += bound_value(c.value, bindings);
            out += ")";
            return out;
        });
}

}  // namespace lumo
