#pragma once

// Filter, sort and paging of list commands whose records are held in memory.
//
// A list command hands its records, the table of its record's filterable members and the request's
// `filter_parameters` to `apply_filter_parameters`, and gets the page and the number of records that
// passed the filter. The table says, per member, its JSON name, its camelCase alias and how it compares
// (its kind); the kind follows from the member's type, and a command may bring its own comparison for a
// member of its own value type (a custom member).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <lumo/sql_filter/sql_filter.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo::kivoshell3 {

// "filter", "sort", "limit" and "offset" of a list command; all absent means every record in source order.
struct filter_parameters {
    std::optional<lumo::sql_filter> filter;
    std::optional<lumo::sql_orderby> sort;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;

    friend bool operator==(const filter_parameters&, const filter_parameters&) = default;
};

// The whole parameter: an object whose four members are read as `read_filter_members` does.
lumo::serialization::read_status deserialize(const lumo::json& j, filter_parameters& target,
                                             lumo::serialization::deserialization_context& ctx);

// The four members of `object` (an object), for parameter records that carry them beside their own:
// absent or null empties a member; the first failing member ends the read with its frame.
lumo::serialization::read_status read_filter_members(const lumo::json& object, filter_parameters& target,
                                                     lumo::serialization::deserialization_context& ctx);

// "limit" and "offset": a JSON integer; an unsigned one beyond the signed range keeps its 64-bit pattern.
lumo::serialization::read_status read_list_integer(const lumo::json& j, std::int64_t& target);

// --- evaluation -----------------------------------------------------------------------------------------

// How a member compares with a clause's value and sorts.
enum class member_kind : std::uint8_t {
    text,
    optional_text,
    integer,  // signed or unsigned, any width
    boolean,
    enumeration,           // compares by the name of its value
    optional_enumeration,  // such a name, or absent
    presence,              // optional without ordering: only whether it holds a value counts
    uncomparable,          // lists, maps, records: only "!=" holds, no order
    custom,                // the command's own rules
};

// The value of one member of one record, as the comparison rules see it.
struct member_value {
    member_kind kind = member_kind::uncomparable;
    bool present = true;       // optional kinds
    std::string_view text;     // text kinds, enumeration names
    bool is_unsigned = false;  // integer
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    bool flag = false;  // boolean
};

// Does a text match a "like" pattern: "%" any run and "_" any one character, neither across a line break,
// ASCII letters regardless of case, the whole text. There is no escape character.
bool like_match(std::string_view text, std::string_view pattern);

// Does one clause hold for a member value (the clause's operand plays no part).
bool compare(const member_value& member, const lumo::sql_column_filter::clause& clause);

// Three-way order of two values of the same member (kinds without an order give 0).
int compare_values(const member_value& a, const member_value& b);

// The column of a column filter as one text.
inline std::string column_string(const lumo::sql_column_filter& filter) { return lumo::column_name(filter); }

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using value_type = T;
};

template <class E>
std::string_view enum_name_or_empty(E value) noexcept {
    const auto* row = lumo::serialization::find_enum_row<E>(value);
    return row ? row->name : std::string_view{};
}

template <class M>
member_value value_of(const M& m) {
    member_value v;
    if constexpr (std::is_same_v<M, std::string>) {
        v.kind = member_kind::text;
        v.text = m;
    } else if constexpr (std::is_same_v<M, bool>) {
        v.kind = member_kind::boolean;
        v.flag = m;
    } else if constexpr (std::is_integral_v<M>) {
        v.kind = member_kind::integer;
        if constexpr (std::is_unsigned_v<M>) {
            v.is_unsigned = true;
            v.unsigned_value = m;
        } else {
            v.signed_value = m;
        }
    } else if constexpr (lumo::serialization::described_enum<M>) {
        v.kind = member_kind::enumeration;
        v.text = enum_name_or_empty(m);
    } else if constexpr (is_optional<M>::value) {
        using T = typename is_optional<M>::value_type;
        v.present = m.has_value();
        if constexpr (std::is_same_v<T, std::string>) {
            v.kind = member_kind::optional_text;
            if (m) v.text = *m;
        } else if constexpr (lumo::serialization::described_enum<T>) {
            v.kind = member_kind::optional_enumeration;
            if (m) v.text = enum_name_or_empty(*m);
        } else {
            v.kind = member_kind::presence;
        }
    } else {
        v.kind = member_kind::uncomparable;
    }
    return v;
}

}  // namespace detail

// One filterable member of a record type.
template <class Record>
struct list_member {
    std::string_view name;
    std::string_view alias;  // equal to `name` when there is none
    std::function<member_value(const Record&)> value;
    // Custom members only: whether a clause holds, and the three-way order (absent: no order).
    std::function<bool(const Record&, const lumo::sql_column_filter::clause&)> custom_compare;
    std::function<int(const Record&, const Record&)> custom_order;

    bool named(std::string_view column) const noexcept { return column == name || column == alias; }
};

// A member of the record by its member pointer; its kind follows from its type.
template <class Record, class M>
list_member<Record> member(std::string_view name, std::string_view alias, M Record::*pointer) {
    return {name, alias, [pointer](const Record& r) { return detail::value_of(r.*pointer); }, {}, {}};
}
template <class Record, class M>
list_member<Record> member(std::string_view name, M Record::*pointer) {
    return member(name, name, pointer);
}

// A member computed from the record (the getter returns a value, not a reference into a temporary).
template <class Record, class Getter>
list_member<Record> computed_member(std::string_view name, std::string_view alias, Getter getter) {
    return {name, alias, [getter](const Record& r) { return detail::value_of(getter(r)); }, {}, {}};
}

// A member with the command's own comparison rules.
template <class Record>
list_member<Record> custom_member(std::string_view name, std::string_view alias,
                                  std::function<bool(const Record&, const lumo::sql_column_filter::clause&)> holds,
                                  std::function<int(const Record&, const Record&)> order = {}) {
    list_member<Record> m{name, alias, {}, std::move(holds), std::move(order)};
    m.value = [](const Record&) {
        member_value v;
        v.kind = member_kind::custom;
        return v;
    };
    return m;
}

template <class Record>
using list_members = std::vector<list_member<Record>>;

// The first member in table order that a column names; null when none.
template <class Record>
const list_member<Record>* find_member(const list_members<Record>& table, std::string_view column) noexcept {
    for (const auto& m : table)
        if (m.named(column)) return &m;
    return nullptr;
}

// Does a column filter hold for a record: a location other than "property" never holds, nor does a column
// that names no member; otherwise its clauses combine by its mode (AND of none holds, OR of none fails).
template <class Record>
bool matches(const lumo::sql_column_filter& filter, const list_members<Record>& table, const Record& record) {
    if (filter.location && *filter.location != "property") return false;
    const auto* m = find_member(table, column_string(filter));
    if (!m) return false;
    const bool any = filter.mode == lumo::sql_column_filter::conjunction_mode::or_;
    if (m->custom_compare) {
        for (const auto& clause : filter.clauses)
            if (m->custom_compare(record, clause) == any) return any;
        return !any;
    }
    const member_value value = m->value(record);
    for (const auto& clause : filter.clauses)
        if (compare(value, clause) == any) return any;
    return !any;
}

// Does the whole filter tree hold for a record (no column filters: every record).
template <class Record>
bool matches(const lumo::sql_filter& filter, const list_members<Record>& table, const Record& record) {
    if (filter.clauses.empty()) return true;
    const bool any = filter.mode == lumo::sql_column_filter::conjunction_mode::or_;
    for (const auto& column : filter.clauses)
        if (matches(column, table, record) == any) return any;
    return !any;
}

template <class Record>
struct list_page {
    std::vector<Record> records;
    std::int64_t total_count = 0;
};

// The page that "offset" then "limit" cut out of `count` sorted records: [first, first + size).
struct page_window {
    std::size_t first = 0;
    std::size_t size = 0;
};
page_window window_of(std::size_t count, const std::optional<std::int64_t>& offset,
                      const std::optional<std::int64_t>& limit) noexcept;

// Filters (keeping source order), sorts (unstable) and pages the records; the count is that of the
// records that passed, capped at the largest signed 64-bit value. Works in place on `records`.
template <class Record>
list_page<Record> apply_filter_parameters(std::vector<Record> records, const list_members<Record>& table,
                                          const filter_parameters& parameters) {
    if (parameters.filter && !parameters.filter->clauses.empty()) {
        std::erase_if(records, [&](const Record& r) { return !matches(*parameters.filter, table, r); });
    }
    if (parameters.sort && !parameters.sort->empty()) {
        struct key {
            const list_member<Record>* member;
            bool descending;
        };
        std::vector<key> keys;
        for (const auto& clause : *parameters.sort) {
            const auto* m = find_member(table, clause.column);
            if (!m) continue;
            keys.push_back({m, clause.order == lumo::sql_orderby_clause::sort_direction::desc});
        }
        if (!keys.empty()) {
            std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
                for (const auto& k : keys) {
                    const int r = k.member->custom_compare ? (k.member->custom_order ? k.member->custom_order(a, b) : 0)
                                                           : compare_values(k.member->value(a), k.member->value(b));
                    if (r != 0) return k.descending ? r > 0 : r < 0;
                }
                return false;
            });
        }
    }
    list_page<Record> page;
    constexpr auto max_count = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    page.total_count = static_cast<std::int64_t>(std::min(records.size(), max_count));
    const auto w = window_of(records.size(), parameters.offset, parameters.limit);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(w.first + w.size), records.end());
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(w.first));
    page.records = std::move(records);
    return page;
}

}  // namespace lumo::kivo::kivoshell3
