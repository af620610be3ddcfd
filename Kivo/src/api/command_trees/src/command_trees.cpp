#include <lumo/kivo/command_trees/command_trees.hpp>

#include <vector>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/tree.hpp>

#include "tables.hpp"

namespace lumo::kivo {

std::span<const command_entry> server_tree_commands() noexcept { return detail::server_table_entries(); }
std::span<const command_entry> project_tree_commands() noexcept { return detail::project_table_entries(); }

void command_registry::add_server_command(std::string path, server_maker maker) {
    server_[std::move(path)] = std::move(maker);
}

void command_registry::add_project_command(std::string path, project_maker maker) {
    project_[std::move(path)] = std::move(maker);
}

const command_registry::server_maker* command_registry::find_server_command(std::string_view path) const {
    const auto it = server_.find(std::string(path));
    return it == server_.end() ? nullptr : &it->second;
}

const command_registry::project_maker* command_registry::find_project_command(std::string_view path) const {
    const auto it = project_.find(std::string(path));
    return it == project_.end() ? nullptr : &it->second;
}

std::shared_ptr<api::node> make_not_implemented_node(std::string name, api::node_flags flags) {
    return api::make_handler_node(std::move(name), api::not_implemented_handler{}, flags);
}

namespace {

// Builds every area below a detached root and attaches the finished areas to `root` in the last step, so a
// failure part-way leaves the manager's tree without any area.
template <class MakeCommand>
void build_tree(std::span<const command_entry> table, const std::shared_ptr<api::node>& root,
                MakeCommand&& make_command) {
    const auto staging = api::make_node(std::string());
    std::vector<std::string_view> segments;
    for (const auto& entry : table) {
        segments.clear();
        api::split_command_path(entry.path, segments);
        auto parent = staging;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            auto child = parent->find_child(segments[i]);
            if (!child) {
                child = api::make_node(std::string(segments[i]));
                parent->add_child(child);
            }
            parent = std::move(child);
        }
        auto command = make_command(std::string(segments.back()), entry);
        if (!command) command = make_not_implemented_node(std::string(segments.back()), entry.flags);
        parent->add_child(std::move(command));
    }
    for (auto& [name, area] : staging->children()) root->add_child(area);
}

}  // namespace

void build_server_command_tree(const command_registry& registry, api::api_manager& manager) {
    build_tree(server_tree_commands(), manager.tree().root(),
               [&](std::string name, const command_entry& entry) -> std::shared_ptr<api::node> {
                   if (const auto* maker = registry.find_server_command(entry.path)) return (*maker)(name, entry);
                   return nullptr;
               });
}

void apply_server_tree_access(api::api_manager& manager) {
    const auto& tree = manager.tree();
    tree.grant(api::command_path(""), "@user");
    tree.allow_all(api::command_path("kivo.info"));
    tree.allow_all(api::command_path("kivo.now"));
    tree.grant(api::command_path("user.add"), "@nousers");
    for (const char* path : {"user.auth", "user.initialize", "user.login", "user.mfa_verify"})
        tree.allow_all(api::command_path(path));
    tree.grant(api::command_path("user.password_requirements"), "@nousers");
    tree.grant(api::command_path("usergroup.add"), "@nousers");
    tree.allow_all(api::command_path("util.istrusted"));
}

void build_project_command_tree(const command_registry& registry, api::project_services& project,
                                api::api_manager& manager) {
    build_tree(project_tree_commands(), manager.tree().root(),
               [&](std::string name, const command_entry& entry) -> std::shared_ptr<api::node> {
                   if (const auto* maker = registry.find_project_command(entry.path))
                       return (*maker)(name, entry, project);
                   return nullptr;
               });
}

}  // namespace lumo::kivo
