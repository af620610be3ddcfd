#include <lumo/kivo/access/access_manager.hpp>

#include <spdlog/logger.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace lumo::kivo {

namespace {

const access_group* find_group(const access_config& config, std::string_view name) {
    for (const auto& g : config.access_groups)
        if (g.name == name) return &g;
    return nullptr;
}

// Same kind and equal members; the preset flag takes no part.
bool same_entry(const trusted_network_entry& a, const trusted_network_entry& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&]<class W>(const W& x) {
            using base = typename W::base_type;
            return static_cast<const base&>(x) == static_cast<const base&>(std::get<W>(b));
        },
        a);
}

bool is_preset(const trusted_network_entry& e) {
    return std::visit([](const auto& w) { return w.preset; }, e);
}

}  // namespace

item_access_right_list get_group_rights(shared_access_config_data& config, std::string_view name,
                                        std::error_code& error) {
    std::lock_guard lock(config.mutex);
    if (const auto* g = find_group(config.config, name)) {
        error.clear();
        return g->access_rights;
    }
    error = access_errc::access_group_not_found;
    return {};
}

access_group get_access_group(shared_access_config_data& config, std::string_view name, std::error_code& error) {
    std::lock_guard lock(config.mutex);
    if (const auto* g = find_group(config.config, name)) {
        error.clear();
        return *g;
    }
    error = access_errc::access_group_not_found;
    return {};
}

std::vector<access_group> list_access_groups(shared_access_config_data& config) {
    std::lock_guard lock(config.mutex);
    return config.config.access_groups;
}

std::vector<utils::address_range> to_address_ranges(const std::vector<trusted_network_entry>& entries) {
    std::vector<utils::address_range> ranges;
    ranges.reserve(entries.size());
    for (const auto& e : entries)
        if (auto range = to_address_range(e)) ranges.push_back(std::move(*range));
    return ranges;
}

lumo::json audit_json(const access_group& group) {
    lumo::json rights = lumo::json::object();
    for (const auto& [user_group, set] : group.access_rights) write_access_rights(rights[user_group], set);
    return {{"accessRights", std::move(rights)},
            {"description", group.description ? lumo::json(*group.description) : lumo::json(nullptr)},
            {"name", group.name}};
}

access_manager::access_manager(shared_access_config config, std::shared_ptr<records::record_sink> audit,
                               project_hooks hooks, std::shared_ptr<spdlog::logger> logger)
    : config_(std::move(config)), audit_(std::move(audit)), hooks_(std::move(hooks)), logger_(std::move(logger)) {}

void access_manager::publish_trusted_networks() {
    std::lock_guard lock(config_->mutex);
    if (config_->config.trusted_networks.empty() && logger_)
        logger_->warn("No trusted networks are configured: no client is trusted.");
    publish_locked();
}

void access_manager::changed_locked() {
    if (hooks_.mark_config_dirty) hooks_.mark_config_dirty();
}

void access_manager::groups_changed_locked() {
    changed_locked();
    if (hooks_.groups_changed) hooks_.groups_changed(config_->config.access_groups);
}

void access_manager::publish_locked() {
    if (hooks_.set_trusted_networks) hooks_.set_trusted_networks(to_address_ranges(config_->config.trusted_networks));
}

void access_manager::audit(const char* sub_type, const records::caller_identity* caller, lumo::json data) const {
    records::create_log_record(audit_, records::severity::info, "accessgroup", sub_type, caller, std::move(data));
}

void access_manager::create_access_group(std::string name, item_access_right_list rights,
                                         std::optional<std::string> description, const records::caller_identity* caller,
                                         std::error_code& error) {
    access_group created;
    {
        std::lock_guard lock(config_->mutex);
        auto& groups = config_->config.access_groups;
        if (find_group(config_->config, name)) {
            error = access_errc::already_exists;
            return;
        }
        groups.push_back({std::move(name), std::move(rights), std::move(description)});
        error.clear();
        groups_changed_locked();
        created = groups.back();
    }
    audit("create", caller, {{"createdObject", audit_json(created)}, {"version", 0u}});
}

void access_manager::modify_access_group(std::string_view name, std::optional<item_access_right_list> rights,
                                         std::optional<std::string> description, const records::caller_identity* caller,
                                         std::error_code& error) {
    access_group before, after;
    {
        std::lock_guard lock(config_->mutex);
        auto& groups = config_->config.access_groups;
        const auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.name == name; });
        if (it == groups.end()) {
            error = access_errc::access_group_not_found;
            return;
        }
        before = *it;
        if (rights) it->access_rights = std::move(*rights);
        if (description) {
            if (description->empty())
                it->description.reset();
            else
                it->description = std::move(*description);
        }
        error.clear();
        groups_changed_locked();
        after = *it;
    }
    audit("modify", caller, {{"newObject", audit_json(after)}, {"oldObject", audit_json(before)}, {"version", 0u}});
}

void access_manager::delete_access_group(std::string_view name, const records::caller_identity* caller,
                                         std::error_code& error) {
    lumo::json removed = lumo::json::array();
    {
        std::lock_guard lock(config_->mutex);
        auto& groups = config_->config.access_groups;
        const auto first =
            std::stable_partition(groups.begin(), groups.end(), [&](const auto& g) { return g.name != name; });
        if (first == groups.end()) {
            error = access_errc::access_group_not_found;
            return;
        }
        for (auto it = first; it != groups.end(); ++it) removed.push_back(audit_json(*it));
        groups.erase(first, groups.end());
        error.clear();
        groups_changed_locked();
    }
    audit("delete", caller, {{"deletedObjects", std::move(removed)}, {"version", 0u}});
}

std::vector<trusted_network_entry> access_manager::list_trusted_networks() const {
    std::lock_guard lock(config_->mutex);
    return config_->config.trusted_networks;
}

void access_manager::add_trusted_network_entry(trusted_network_entry entry, std::error_code& error) {
    std::lock_guard lock(config_->mutex);
    auto& list = config_->config.trusted_networks;
    if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return same_entry(e, entry); })) {
        error = access_errc::already_exists;
        return;
    }
    list.push_back(std::move(entry));
    error.clear();
    changed_locked();
    publish_locked();
}

void access_manager::remove_trusted_network_entry(const trusted_network_entry& wanted, bool allow_presets,
                                                  std::error_code& error) {
    std::lock_guard lock(config_->mutex);
    auto& list = config_->config.trusted_networks;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return same_entry(e, wanted); });
    if (it == list.end()) {
        error = access_errc::trusted_network_not_found;
        return;
    }
    if (is_preset(*it) && !allow_presets) {
        error = access_errc::trusted_network_preset_cannot_be_removed;
        return;
    }
    list.erase(it);
    error.clear();
    changed_locked();
    publish_locked();
}

void access_manager::replace_trusted_network_entry(const trusted_network_entry& wanted, bool allow_presets,
                                                   trusted_network_entry replacement, std::error_code& error) {
    std::lock_guard lock(config_->mutex);
    auto& list = config_->config.trusted_networks;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return same_entry(e, wanted); });
    if (it == list.end()) {
        error = access_errc::trusted_network_not_found;
        return;
    }
    if (is_preset(*it) && !allow_presets) {
        error = access_errc::trusted_network_preset_cannot_be_removed;
        return;
    }
    *it = std::move(replacement);
    error.clear();
    changed_locked();
    publish_locked();
}

}  // namespace lumo::kivo
