#include <lumo/kivo/project_commands/project_commands.hpp>

namespace lumo::kivo::kivoshell3::projectconfig {

void get_handler::operator()(const api::request_context&, get_result& result, std::error_code&) const {
    // Two separate looks, as a concurrent "set" may come between them.
    project->read_project_config(
        [&result](const project_config& config) { result.default_item_access = config.defaults.item_access_rights; });
    project->read_project_config([&result](const project_config& config) { result.local_ip = config.local_addresses; });
    result.metadata = project->storage().read_velmo_json();
}

void set_handler::operator()(const api::request_context&, set_parameter parameter, api::no_result_t&,
                             std::error_code&) const {
    project->change_project_config([&parameter](project_config& config) {
        if (parameter.default_item_access)
            config.defaults.item_access_rights = std::move(*parameter.default_item_access);
        if (parameter.local_ip) config.local_addresses = std::move(*parameter.local_ip);
    });
    if (parameter.metadata) project->storage().write_velmo_json(*parameter.metadata);
}

}  // namespace lumo::kivo::kivoshell3::projectconfig

namespace lumo::kivo::kivoshell3 {

void register_project_commands(command_registry& registry, project_host& host) {
    const auto server = [&registry](std::string path, auto handler) {
        registry.add_server_command(std::move(path), [handler](std::string name, const command_entry& entry) {
            return api::make_handler_node(std::move(name), handler, entry.flags);
        });
    };
    server("project.list", project::list_handler{&host});
    server("project.load", project::load_handler{&host});
    server("project.unload", project::unload_handler{&host});
    server("project.del", project::del_handler{&host});
    server("project.reset", project::reset_handler{&host});
    server("project.autostart.add", project::autostart::add_handler{&host});
    server("project.autostart.del", project::autostart::del_handler{&host});
    server("project.autostart.get", project::autostart::get_handler{&host});
    server("project.autostart.list", project::autostart::list_handler{&host});
    server("project.autostart.set", project::autostart::set_handler{&host});

    registry.add_project_command(
        "projectconfig.get", [&host](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), projectconfig::get_handler{&host.configuration_of(project)},
                                          entry.flags);
        });
    registry.add_project_command(
        "projectconfig.set", [&host](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), projectconfig::set_handler{&host.configuration_of(project)},
                                          entry.flags);
        });
}

}  // namespace lumo::kivo::kivoshell3
