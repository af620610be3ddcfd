#include "workspace_hosting.hpp"

#include <stdexcept>

#include <lumo/kivo/app/kivo_app.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/file_commands/file_commands.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo {

namespace fs = std::filesystem;

workspace_hosting::workspace_hosting(kivo_app& app, fs::path root, std::shared_ptr<spdlog::logger> logger)
    : app_(app), manager_(std::make_unique<workspace_manager>(*this, std::move(root), std::move(logger))) {}

workspace_hosting::~workspace_hosting() = default;

void workspace_hosting::register_commands(command_registry& registry) {
    kivoshell3::register_workspace_commands(registry, *manager_, *this);
    kivoshell3::register_file_commands(registry, [](api::project_services& services) {
        // Project trees are built by the project itself; anything else has no assets area to hand out.
        auto* project = dynamic_cast<Project*>(&services);
        if (!project) throw std::logic_error("fs commands need a loaded project");
        return project->storage().assets_path();
    });
}

fs::path workspace_hosting::projects_directory() const { return app_.projects_directory(); }

std::error_code workspace_hosting::load_project(std::string_view name, const fs::path& folder, bool as_workspace) {
    return app_.load_project(name, folder, as_workspace);
}

bool workspace_hosting::unload_project(std::string_view name) { return app_.unload_project(name); }

bool workspace_hosting::is_project_loaded(std::string_view name) const { return app_.find_project(name) != nullptr; }

void workspace_hosting::write_record(records::log_record record) {
    if (const auto sink = app_.audit_records()) sink->write(std::move(record));
}

std::string workspace_hosting::client_endpoint(const api::request_context& request) const {
    return request.client ? request.client->identity().endpoint : std::string();
}

void workspace_hosting::audit(const api::request_context& request, std::string_view sub_type, lumo::json data) {
    records::caller_identity caller;
    if (request.client) caller = request.client->identity();
    records::create_log_record(app_.audit_records(), records::severity::info, "workspace", std::string(sub_type),
                               request.client ? &caller : nullptr, std::move(data));
}

}  // namespace lumo::kivo
