// Selection, order and window of item definitions: the columns of the API form by their snake_case or
// camelCase names, and the item's attributes under the location "attributes".

#include <lumo/kivo/item_commands/item_manager.hpp>

#include <cmath>
#include <limits>

namespace lumo::kivo {

namespace sdk = iosdk::v2;
namespace ks = kivoshell3;
using op = lumo::sql_column_filter::operators;

namespace {

bool is_present(const column& c) { return c.has_value() && !std::holds_alternative<undefined_value>(*c); }

bool presence_holds(bool present, const lumo::sql_column_filter::clause& clause) {
    ks::member_value v;
    v.kind = ks::member_kind::presence;
    v.present = present;
    return ks::compare(v, clause);
}

int part_kind_rank(const sdk::plc_identifier::part& p) { return p.is_empty() ? 0 : (p.is_text() ? 1 : 2); }

int compare_parts(const sdk::plc_identifier::part& a, const sdk::plc_identifier::part& b) {
    const int ka = part_kind_rank(a), kb = part_kind_rank(b);
    if (ka != kb) return ka < kb ? -1 : 1;
    if (a.is_text()) {
        const int c = a.text_value().view().compare(b.text_value().view());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_number()) return a.number_value() < b.number_value() ? -1 : (a.number_value() > b.number_value() ? 1 : 0);
    return 0;
}

int three_way(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

const ks::list_members<item_info>& item_members() {
    static const ks::list_members<item_info> table = [] {
        ks::list_members<item_info> t;
        for (const auto& c : value_columns()) {
            const auto member = c.member;
            t.push_back(ks::custom_member<item_info>(
                c.key, c.alternative,
                [member](const item_info& r, const lumo::sql_column_filter::clause& clause) {
                    return presence_holds(is_present(r.*member), clause);
                },
                [member](const item_info& a, const item_info& b) {
                    return three_way(int(is_present(a.*member)), int(is_present(b.*member)));
                }));
        }
        t.push_back(ks::custom_member<item_info>(
            "update_function", "updateFunction",
            [](const item_info& r, const lumo::sql_column_filter::clause& clause) {
                return presence_holds(r.update_function.has_value(), clause);
            },
            [](const item_info& a, const item_info& b) {
                const auto rank = [](const item_info& r) -> std::int64_t {
                    return r.update_function ? static_cast<std::int64_t>(*r.update_function) : -1;
                };
                return three_way(rank(a), rank(b));
            }));
        const auto not_equal_only = [](const item_info&, const lumo::sql_column_filter::clause& clause) {
            return clause.op == op::not_equal;
        };
        t.push_back(
            ks::custom_member<item_info>("name", "name", not_equal_only, [](const item_info& a, const item_info& b) {
                if (const int ns = compare_parts(a.name.ns(), b.name.ns()); ns != 0) return ns;
                return compare_parts(a.name.node(), b.name.node());
            }));
        t.push_back(ks::member("server", &item_info::server));
        t.push_back(ks::custom_member<item_info>(
            "interval", "interval", not_equal_only,
            [](const item_info& a, const item_info& b) { return three_way(a.interval.count(), b.interval.count()); }));
        t.push_back(ks::member("warn_enable", "warnEnable", &item_info::warn_enable));
        t.push_back(ks::member("prewarn_enable", "prewarnEnable", &item_info::prewarn_enable));
        t.push_back(ks::member("auditable", &item_info::auditable));
        t.push_back(ks::member("discrete", &item_info::discrete));
        t.push_back(ks::custom_member<item_info>("attributes", "attributes", not_equal_only));
        t.push_back(ks::member("alias", &item_info::alias));
        return t;
    }();
    return table;
}

// An attribute value against one clause: text with text, numbers and booleans numerically; a null clause
// asks whether the value is empty. ">", ">=", "like" and "is" never hold.
bool attribute_holds(const sdk::io_value& value, const lumo::sql_column_filter::clause& clause) {
    const auto o = clause.op;
    if (o != op::equal && o != op::not_equal && o != op::less && o != op::less_equal) return false;
    const auto by = [&](int c) {
        switch (o) {
            case op::equal:
                return c == 0;
            case op::not_equal:
                return c != 0;
            case op::less:
                return c < 0;
            default:
                return c <= 0;
        }
    };
    if (std::holds_alternative<std::nullptr_t>(clause.value)) {
        if (o == op::equal || o == op::less_equal) return value.empty();
        if (o == op::not_equal) return !value.empty();
        return false;
    }
    if (const auto* text = std::get_if<std::string>(&clause.value)) {
        const auto* mine = value.get_if<sdk::utility::string>();
        if (!mine) return false;
        const int c = mine->view().compare(*text);
        return by(c < 0 ? -1 : (c > 0 ? 1 : 0));
    }
    // A number clause: the value must be a boolean or a number.
    const auto type = value.type();
    if (type.is_array() || type.type < sdk::io_data_type::boolean || type.type > sdk::io_data_type::double_)
        return false;
    sdk::io_data_type as_double;
    as_double.type = sdk::io_data_type::double_;
    const auto converted = value.to_variant(as_double);
    const auto* x = converted.get_if<double>();
    if (!x) return false;
    double y = 0;
    if (const auto* u = std::get_if<std::uint64_t>(&clause.value)) y = static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&clause.value)) y = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&clause.value)) y = *d;
    if (std::isnan(*x) || std::isnan(y)) return o == op::not_equal;
    return by(*x < y ? -1 : (*x > y ? 1 : 0));
}

bool column_filter_holds(const lumo::sql_column_filter& filter, const item_info& record) {
    if (!filter.location || *filter.location == "property") return ks::matches(filter, item_members(), record);
    if (*filter.location != "attributes") return false;
    const auto it = record.attributes.find(ks::column_string(filter));
    if (it == record.attributes.end()) return false;
    const bool any = filter.mode == lumo::sql_column_filter::conjunction_mode::or_;
    for (const auto& clause : filter.clauses)
        if (attribute_holds(it->second, clause) == any) return any;
    return !any;
}

}  // namespace

std::vector<item_info> item_manager::list_items(ks::filter_parameters parameters, std::int64_t& total_count) const {
    auto records = get_items();
    if (parameters.filter) {
        auto& filter = *parameters.filter;
        for (auto& column : filter.clauses)
            if (column.location && *column.location == "attribute") column.location = "attributes";
        if (!filter.clauses.empty()) {
            const bool any = filter.mode == lumo::sql_column_filter::conjunction_mode::or_;
            std::erase_if(records, [&](const item_info& r) {
                for (const auto& column : filter.clauses)
                    if (column_filter_holds(column, r) == any) return !any;
                return any;
            });
        }
        parameters.filter.reset();
    }
    auto page = ks::apply_filter_parameters(std::move(records), item_members(), parameters);
    total_count = page.total_count;
    return std::move(page.records);
}

}  // namespace lumo::kivo
