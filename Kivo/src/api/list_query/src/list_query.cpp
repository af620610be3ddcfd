#include <lumo/kivo/list_query/list_query.hpp>

#include <cmath>
#include <typeinfo>
#include <variant>

namespace lumo::kivo::kivoshell3 {

namespace s = lumo::serialization;
using op = lumo::sql_column_filter::operators;
using clause_value = lumo::sql_column_filter::value_type;

// --- reading ------------------------------------------------------------------------------------------

s::read_status read_list_integer(const lumo::json& j, std::int64_t& target) {
    if (const auto* u = j.get_ptr<const lumo::json::number_unsigned_t*>()) {
        target = static_cast<std::int64_t>(*u);
        return {};
    }
    if (const auto* i = j.get_ptr<const lumo::json::number_integer_t*>()) {
        target = *i;
        return {};
    }
    return s::read_status::invalid_type(s::expected_names::integer);
}

namespace {

// One optional member: absent or null empties it, anything else is read into a fresh value; a failure gets
// the frame of the value type and then the member's own frame.
template <class T, class Read>
s::read_status read_optional_member(const lumo::json& object, std::string_view key, std::optional<T>& target,
                                    s::deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end()) {
        target.reset();
        return {};
    }
    const auto status = s::read_optional(*it, target, ctx, read);
    if (!status)
        ctx.push_member_error(status.reason, std::string(key), typeid(std::optional<T>), status.expected,
                              it->type_name(), nullptr);
    return status;
}

}  // namespace

s::read_status read_filter_members(const lumo::json& object, filter_parameters& target,
                                   s::deserialization_context& ctx) {
    if (!object.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    const auto by_framework = [](const lumo::json& v, auto& value, s::deserialization_context& c) {
        return s::deserialize(v, value, c);
    };
    s::read_status status = read_optional_member(object, "filter", target.filter, ctx, by_framework);
    if (status) status = read_optional_member(object, "sort", target.sort, ctx, by_framework);
    const auto integer = [](const lumo::json& v, std::int64_t& value, s::deserialization_context&) {
        return read_list_integer(v, value);
    };
    if (status) status = read_optional_member(object, "limit", target.limit, ctx, integer);
    if (status) status = read_optional_member(object, "offset", target.offset, ctx, integer);
    if (!status) return {status.reason, s::expected_names::object};
    return {};
}

s::read_status deserialize(const lumo::json& j, filter_parameters& target, s::deserialization_context& ctx) {
    return read_filter_members(j, target, ctx);
}

// --- pattern ------------------------------------------------------------------------------------------

namespace {

bool is_line_break(char c) noexcept { return c == '\n' || c == '\r'; }

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool like_match(std::string_view text, std::string_view pattern) {
    // The set of text positions that the pattern read so far can end at; quadratic at worst, never more.
    const std::size_t n = text.size();
    std::vector<char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (const char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        if (p == '%') {
            bool run = false;
            for (std::size_t i = 0; i <= n; ++i) {
                if (i > 0 && is_line_break(text[i - 1])) run = false;
                run = run || reach[i];
                next[i] = run;
                any = any || run;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (!reach[i]) continue;
                const bool ok = p == '_' ? !is_line_break(text[i]) : ascii_lower(text[i]) == ascii_lower(p);
                if (ok) {
                    next[i + 1] = 1;
                    any = true;
                }
            }
        }
        if (!any) return false;
        reach.swap(next);
    }
    return reach[n] != 0;
}

// --- comparison ---------------------------------------------------------------------------------------

namespace {

int sign(int c) noexcept { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Byte order of texts: unsigned bytes, a proper prefix first.
int text_order(std::string_view a, std::string_view b) noexcept { return sign(a.compare(b)); }

bool by_order(op o, int c) noexcept {
    switch (o) {
        case op::equal:
            return c == 0;
        case op::not_equal:
            return c != 0;
        case op::less:
            return c < 0;
        case op::greater:
            return c > 0;
        case op::less_equal:
            return c <= 0;
        case op::greater_equal:
            return c >= 0;
        default:
            return false;
    }
}

bool is_number(const clause_value& v) noexcept {
    return std::holds_alternative<std::uint64_t>(v) || std::holds_alternative<std::int64_t>(v) ||
           std::holds_alternative<double>(v);
}

// A number as a double (booleans compare with any kind of number this way).
double as_double(const clause_value& v) noexcept {
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::get<double>(v);
}

bool integer_holds(const member_value& m, const clause_value& v, op o) {
    if (o == op::like || o == op::is) return false;
    if (!is_number(v)) return o == op::not_equal;
    if (const auto* d = std::get_if<double>(&v)) {
        const double x = m.is_unsigned ? static_cast<double>(m.unsigned_value) : static_cast<double>(m.signed_value);
        if (std::isnan(*d)) return o == op::not_equal;
        return by_order(o, x < *d ? -1 : (x > *d ? 1 : 0));
    }
    // Integers of either signedness are ordered by their mathematical value.
    const auto three_way = [](auto a, auto b) { return std::cmp_less(a, b) ? -1 : (std::cmp_greater(a, b) ? 1 : 0); };
    int c = 0;
    if (const auto* u = std::get_if<std::uint64_t>(&v))
        c = m.is_unsigned ? three_way(m.unsigned_value, *u) : three_way(m.signed_value, *u);
    else {
        const auto i = std::get<std::int64_t>(v);
        c = m.is_unsigned ? three_way(m.unsigned_value, i) : three_way(m.signed_value, i);
    }
    return by_order(o, c);
}

bool boolean_holds(const member_value& m, const clause_value& v, op o) {
    if (!is_number(v)) return o == op::not_equal;
    const double x = as_double(v);
    const bool truth = x != 0;  // NaN counts as true
    const double mine = m.flag ? 1.0 : 0.0;
    switch (o) {
        case op::equal:
            return m.flag == truth;
        case op::not_equal:
            return m.flag != truth;
        case op::greater:
            return mine > x;
        case op::greater_equal:
            return mine >= x;
        default:  // "<" and "<=" hold for no boolean, like "like" and "is"
            return false;
    }
}

bool text_holds(const member_value& m, const clause_value& v, op o) {
    const auto* text = std::get_if<std::string>(&v);
    if (!text) return o == op::not_equal;
    if (o == op::like) return like_match(m.text, *text);
    if (o == op::is) return false;
    return by_order(o, text_order(m.text, *text));
}

bool optional_text_holds(const member_value& m, const clause_value& v, op o) {
    const bool absent = !m.present;
    if (const auto* text = std::get_if<std::string>(&v)) {
        switch (o) {
            case op::equal:
                return !absent && m.text == *text;
            case op::not_equal:
                return absent || m.text != *text;
            case op::less:
                return absent || text_order(m.text, *text) < 0;
            case op::less_equal:
                return absent || text_order(m.text, *text) <= 0;
            case op::greater:
                return !absent && text_order(m.text, *text) > 0;
            case op::greater_equal:
                return !absent && text_order(m.text, *text) >= 0;
            case op::like:
                return !absent && like_match(m.text, *text);
            default:
                return false;
        }
    }
    if (std::holds_alternative<std::nullptr_t>(v)) {
        switch (o) {
            case op::equal:
            case op::less:
            case op::less_equal:
            case op::greater_equal:
            case op::like:
                return absent;
            case op::not_equal:
                return !absent;
            default:
                return false;
        }
    }
    switch (o) {  // a number
        case op::not_equal:
            return true;
        case op::less:
        case op::less_equal:
            return absent;
        default:
            return false;
    }
}

bool enumeration_holds(const member_value& m, const clause_value& v, op o) {
    const auto* text = std::get_if<std::string>(&v);
    if (!text) return o == op::not_equal;
    switch (o) {
        case op::equal:
        case op::less_equal:
        case op::greater_equal:  // by equal name, like "<="
            return m.text == *text;
        case op::not_equal:
            return m.text != *text;
        default:
            return false;
    }
}

bool optional_enumeration_holds(const member_value& m, const clause_value& v, op o) {
    const bool absent = !m.present;
    if (const auto* text = std::get_if<std::string>(&v)) {
        switch (o) {
            case op::equal:
                return !absent && m.text == *text;
            case op::not_equal:
                return absent || m.text != *text;
            case op::less:
                return absent;
            case op::less_equal:
            case op::greater_equal:  // mirrors "<="
                return absent || m.text == *text;
            default:
                return false;
        }
    }
    return false;  // null and numbers: handled as presence below
}

bool presence_holds(bool present, const clause_value& v, op o) {
    const bool absent = !present;
    if (std::holds_alternative<std::nullptr_t>(v)) {
        switch (o) {
            case op::equal:
            case op::less:
            case op::less_equal:
            case op::greater_equal:
            case op::like:
                return absent;
            case op::not_equal:
                return !absent;
            default:
                return false;
        }
    }
    switch (o) {  // a text or a number
        case op::not_equal:
            return true;
        case op::less:
        case op::less_equal:
            return absent;
        default:
            return false;
    }
}

}  // namespace

bool compare(const member_value& m, const lumo::sql_column_filter::clause& clause) {
    const auto o = clause.op;
    const auto& v = clause.value;
    switch (m.kind) {
        case member_kind::text:
            return text_holds(m, v, o);
        case member_kind::optional_text:
            return optional_text_holds(m, v, o);
        case member_kind::integer:
            return integer_holds(m, v, o);
        case member_kind::boolean:
            return boolean_holds(m, v, o);
        case member_kind::enumeration:
            return enumeration_holds(m, v, o);
        case member_kind::optional_enumeration:
            if (std::holds_alternative<std::string>(v)) return optional_enumeration_holds(m, v, o);
            return presence_holds(m.present, v, o);
        case member_kind::presence:
            return presence_holds(m.present, v, o);
        case member_kind::uncomparable:
            return o == op::not_equal;
        case member_kind::custom:
            return false;
    }
    return false;
}

int compare_values(const member_value& a, const member_value& b) {
    const auto presence_first = [&]() -> std::optional<int> {
        if (a.present == b.present) return a.present ? std::nullopt : std::optional<int>(0);
        return a.present ? 1 : -1;
    };
    switch (a.kind) {
        case member_kind::text:
        case member_kind::enumeration:
            return text_order(a.text, b.text);
        case member_kind::optional_text:
        case member_kind::optional_enumeration:
            if (const auto p = presence_first()) return *p;
            return text_order(a.text, b.text);
        case member_kind::integer: {
            const auto three_way = [](auto x, auto y) {
                return std::cmp_less(x, y) ? -1 : (std::cmp_greater(x, y) ? 1 : 0);
            };
            if (a.is_unsigned)
                return b.is_unsigned ? three_way(a.unsigned_value, b.unsigned_value)
                                     : three_way(a.unsigned_value, b.signed_value);
            return b.is_unsigned ? three_way(a.signed_value, b.unsigned_value)
                                 : three_way(a.signed_value, b.signed_value);
        }
        case member_kind::boolean:
            return static_cast<int>(a.flag) - static_cast<int>(b.flag);
        default:
            return 0;
    }
}

page_window window_of(std::size_t count, const std::optional<std::int64_t>& offset,
                      const std::optional<std::int64_t>& limit) noexcept {
    std::size_t first = 0;
    if (offset && *offset > 0) {
        const auto skip = static_cast<std::uint64_t>(*offset);
        if (count <= skip) return {count, 0};
        first = static_cast<std::size_t>(skip);
    }
    const std::size_t remaining = count - first;
    if (!limit) return {first, remaining};
    if (*limit >= 0) return {first, std::min<std::size_t>(remaining, static_cast<std::uint64_t>(*limit))};
    // Drops |limit| records from the end; the magnitude of the smallest value does not fit in its own type.
    const std::uint64_t drop = static_cast<std::uint64_t>(-(*limit + 1)) + 1;
    return {first, drop >= remaining ? 0 : remaining - static_cast<std::size_t>(drop)};
}

}  // namespace lumo::kivo::kivoshell3
