#pragma once

// The two command trees: the server's (login, users, sessions, workspaces, projects, certificates, audit and
// the server's own settings under "kivo") and a project's (every command area of a loaded project).
//
// The trees are fixed tables: every command's path, its node flags and the form of its handler context.
// The handlers live in the subsystems of their areas, which sit above this one; the composition root hands
// the builders a registry of node makers, one per command path. A command without a maker is mounted as the
// stand-in that answers the SDK's error 7 "not implemented", so every path of the tables exists and the
// access and routing answers of the trees hold before all handlers do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/node.hpp>

namespace lumo::kivo {

// What a command's handler context holds.
enum class handler_context_form : std::uint8_t {
    application,              // the application alone (server tree only)
    project,                  // the project alone (project tree only)
    project_and_application,  // both; the server tree fills the application, a project tree the project
    project_and_query_mode,   // the project and an alarm query mode
};

struct command_entry {
    std::string_view path;
    api::node_flags flags;
    handler_context_form context;
    std::int32_t query_mode = 0;  // the default alarm query mode of alarm.query (3) and alarm.historic (2)
};

// The command nodes of the server tree (87) and of a project tree (231), in path order.
std::span<const command_entry> server_tree_commands() noexcept;
std::span<const command_entry> project_tree_commands() noexcept;

// Makers of the command nodes whose handlers exist, keyed by command path.
class command_registry {
public:
    using server_maker = std::function<std::shared_ptr<api::node>(std::string name, const command_entry& entry)>;
    using project_maker = std::function<std::shared_ptr<api::node>(std::string name, const command_entry& entry,
                                                                   api::project_services& project)>;

    void add_server_command(std::string path, server_maker maker);
    void add_project_command(std::string path, project_maker maker);
    const server_maker* find_server_command(std::string_view path) const;
    const project_maker* find_project_command(std::string_view path) const;

private:
    std::unordered_map<std::string, server_maker> server_;
    std::unordered_map<std::string, project_maker> project_;
};

// The stand-in node of a command whose handler is not built yet.
std::shared_ptr<api::node> make_not_implemented_node(std::string name, api::node_flags flags);

// Fills the server manager's tree. Called once at start-up, before the listeners open.
void build_server_command_tree(const command_registry& registry, api::api_manager& manager);
// The access the start-up opens right after the build: everything for "@user", the information and login
// commands for everybody, the first-user commands for "@nousers".
void apply_server_tree_access(api::api_manager& manager);
// Fills a project manager's tree; every area is attached in the last step, complete.
void build_project_command_tree(const command_registry& registry, api::project_services& project,
                                api::api_manager& manager);

}  // namespace lumo::kivo
