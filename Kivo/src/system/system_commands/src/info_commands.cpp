#include <lumo/kivo/system_commands/info_commands.hpp>

#include <unistd.h>

#include <array>
#include <cstring>

namespace lumo::kivo {

std::optional<std::string> host_name() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::sys {

void to_json(lumo::json& j, const now_result& result) {
    j = lumo::json{{"timestamp", result.timestamp.time_since_epoch().count() / 10000}};
}

info_result info_handler::operator()(const api::request_context&) const {
    info_result result;
    if (application) result.version = application->version;
    if (project) {
        result.is_workspace = project->is_workspace();
        result.current_project = project->name();
    }
    result.hostname = host_name();
    return result;
}

now_result now_handler::operator()(const api::request_context&) const { return {lumo::utils::now_ticks()}; }

void register_info_commands(command_registry& registry, const kivo_runtime_info& runtime) {
    registry.add_server_command("kivo.info", [&runtime](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), info_handler{nullptr, &runtime}, entry.flags);
    });
    registry.add_server_command("kivo.now", [&runtime](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), now_handler{nullptr, &runtime}, entry.flags);
    });
    registry.add_project_command(
        "kivo.info", [&runtime](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), info_handler{&project, &runtime}, entry.flags);
        });
    registry.add_project_command(
        "kivo.now", [&runtime](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), now_handler{&project, &runtime}, entry.flags);
        });
}

}  // namespace lumo::kivo::kivoshell3::sys
