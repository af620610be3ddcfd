#include "project_access_services.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <lumo/kivo/project/project.hpp>

namespace lumo::kivo {

namespace {

// The manager holds the project weakly: it lives in the project's own command tree.
std::shared_ptr<access_manager> access_manager_of(api::project_services& services) {
    auto* project = dynamic_cast<Project*>(&services);
    if (!project) return nullptr;
    std::weak_ptr<Project> weak = project->weak_from_this();
    access_manager::project_hooks hooks;
    hooks.mark_config_dirty = [weak] {
        if (const auto p = weak.lock()) p->mark_config_dirty(config_file::access);
    };
    hooks.groups_changed = [weak](const std::vector<access_group>& groups) {
        const auto p = weak.lock();
        if (!p) return;
        // The first group of a name wins, as in every lookup of the access configuration.
        std::map<std::string, item_access_right_list, std::less<>> rights;
        for (const auto& g : groups) rights.try_emplace(g.name, g.access_rights);
        p->set_access_group_rights(std::move(rights));
    };
    return std::make_shared<access_manager>(project->access_config(), project->records(), std::move(hooks),
                                            project->logger());
}

void remove_from_items(api::project_services& services, std::string_view group) {
    auto* project = dynamic_cast<Project*>(&services);
    if (!project || !project->item_config()) return;
    bool changed = false;
    {
        std::lock_guard lock(project->item_config()->mutex);
        changed = remove_access_group(project->item_config()->config, group);
    }
    if (changed) project->mark_config_dirty(config_file::items);
}

// The project's live items follow the group at once, without a reload.
void follow_access_group(api::project_services& services, std::string_view group) {
    auto* project = dynamic_cast<Project*>(&services);
    if (project && project->io_server()) project->io_server()->access_group_changed(group);
}

}  // namespace

admin_scope project_admin_scope(api::project_services& services) {
    auto* project = dynamic_cast<Project*>(&services);
    if (!project) return {};
    std::weak_ptr<Project> weak = project->weak_from_this();
    return {[weak]() -> authentication_manager* {
                const auto p = weak.lock();
                return p ? p->auth_manager() : nullptr;
            },
            {},
            [weak]() -> std::shared_ptr<records::record_sink> {
                const auto p = weak.lock();
                return p ? p->records() : nullptr;
            }};
}

access_command_services project_access_services(std::function<const api::api_tree*()> server_tree) {
    return {access_manager_of, remove_from_items, std::move(server_tree), follow_access_group};
}

}  // namespace lumo::kivo
