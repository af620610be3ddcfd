// The item manager's operations on I/O method definitions. Each holds the shared item configuration's mutex
// for its whole run and marks "items.json" dirty before releasing it when it changed something.

#include <lumo/kivo/item_commands/item_manager.hpp>

#include <algorithm>
#include <mutex>

namespace lumo::kivo {

namespace ks = kivoshell3;
namespace sdk = iosdk::v2;

namespace {

bool is_empty_identifier(const sdk::plc_identifier& id) noexcept { return id.node().is_empty() && id.ns().is_empty(); }

method_info info_of(const item_config::method_t& m) {
    method_info info;
    info.alias = m.alias;
    info.method_name = m.plc_identifier;
    if (m.object_plc_identifier) info.object_name = *m.object_plc_identifier;
    info.server = m.io_source;
    info.access_group = m.access_group;
    info.description = m.description;
    info.flags.auditable = m.flags.auditable;
    return info;
}

int three_way_identifiers(const sdk::plc_identifier& a, const sdk::plc_identifier& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

const ks::list_members<method_info>& method_members() {
    static const ks::list_members<method_info> table = [] {
        const auto not_equal_only = [](const method_info&, const lumo::sql_column_filter::clause& clause) {
            return clause.op == lumo::sql_column_filter::operators::not_equal;
        };
        ks::list_members<method_info> t;
        t.push_back(ks::member("alias", &method_info::alias));
        t.push_back(ks::custom_member<method_info>("method_name", "methodName", not_equal_only,
                                                   [](const method_info& a, const method_info& b) {
                                                       return three_way_identifiers(a.method_name, b.method_name);
                                                   }));
        t.push_back(ks::custom_member<method_info>("object_name", "objectName", not_equal_only,
                                                   [](const method_info& a, const method_info& b) {
                                                       return three_way_identifiers(a.object_name, b.object_name);
                                                   }));
        t.push_back(ks::member("server", &method_info::server));
        t.push_back(ks::custom_member<method_info>("access", "access", not_equal_only));
        t.push_back(ks::member("access_group", "accessGroup", &method_info::access_group));
        t.push_back(ks::member("description", &method_info::description));
        t.push_back(ks::custom_member<method_info>("flags", "flags", not_equal_only));
        return t;
    }();
    return table;
}

}  // namespace

item_manager::method_t item_manager::add_method(std::string_view alias, const sdk::plc_identifier& method_name,
                                                const sdk::plc_identifier& object_name, std::string_view server,
                                                std::optional<std::string> access_group,
                                                std::optional<std::string> description, method_info::flags_t flags,
                                                std::error_code& ec) {
    std::lock_guard lock(items_->mutex);
    auto& methods = items_->config.methods;
    if (std::any_of(methods.begin(), methods.end(), [&](const method_t& m) { return m.alias == alias; })) {
        ec = make_error_code(item_error::already_exists);
        return {};
    }
    method_t m;
    m.alias = std::string(alias);
    m.plc_identifier = method_name;
    if (!is_empty_identifier(object_name)) m.object_plc_identifier = object_name;
    m.io_source = std::string(server);
    m.access_group = std::move(access_group);
    m.description = std::move(description);
    m.flags.auditable = flags.auditable;
    methods.insert(m);
    mark();
    ec.clear();
    return m;
}

method_info get_method(shared_item_config& config, std::string_view alias, std::error_code& ec) {
    std::lock_guard lock(config.mutex);
    for (const auto& m : config.config.methods) {
        if (m.alias != alias) continue;
        ec.clear();
        return info_of(m);
    }
    ec = make_error_code(item_error::method_not_found);
    return {};
}

std::vector<method_info> item_manager::get_methods() const {
    std::vector<method_info> out;
    // The item configuration's mutex is taken before the access configuration's (inside the lookup).
    std::lock_guard lock(items_->mutex);
    out.reserve(items_->config.methods.size());
    for (const auto& m : items_->config.methods) {
        auto info = info_of(m);
        if (access_lookup_) info.access = access_lookup_(m.access_group);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<method_info> item_manager::list_methods(const ks::filter_parameters& parameters,
                                                    std::int64_t& total_count) const {
    auto page = ks::apply_filter_parameters(get_methods(), method_members(), parameters);
    total_count = page.total_count;
    return std::move(page.records);
}

void item_manager::set_method(std::string_view alias, const method_info_set& change, std::error_code& ec) {
    std::lock_guard lock(items_->mutex);
    auto& methods = items_->config.methods;
    const auto it = std::find_if(methods.begin(), methods.end(), [&](const method_t& m) { return m.alias == alias; });
    if (it == methods.end()) {
        ec = make_error_code(item_error::method_not_found);
        return;
    }
    // The set orders by alias, which no change touches: the element is changed through a copy put back in place.
    method_t m = *it;
    if (change.method_name) m.plc_identifier = *change.method_name;
    if (change.object_name) {
        if (is_empty_identifier(*change.object_name))
            m.object_plc_identifier.reset();
        else
            m.object_plc_identifier = *change.object_name;
    }
    if (change.server) m.io_source = *change.server;
    if (change.access_group.given) m.access_group = change.access_group.value;
    if (change.description.given) m.description = change.description.value;
    if (change.flags && change.flags->auditable) m.flags.auditable = *change.flags->auditable;
    const auto hint = methods.erase(it);
    methods.insert(hint, std::move(m));
    mark();
    ec.clear();
}

void item_manager::delete_method(std::string_view alias, std::error_code& ec) {
    std::lock_guard lock(items_->mutex);
    auto& methods = items_->config.methods;
    std::size_t removed = 0;
    for (auto it = methods.begin(); it != methods.end();) {
        if (it->alias == alias) {
            it = methods.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed == 0) {
        ec = make_error_code(item_error::method_not_found);
        return;
    }
    mark();
    ec.clear();
}

}  // namespace lumo::kivo
