#pragma once

// The application's side of the workspaces: the one workspace manager of the server, and what the manager and
// the workspace commands need of the application (the projects directory, loading and unloading projects, the
// audit trail, the requesting client's endpoint).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <lumo/kivo/workspaces/workspace_commands.hpp>
#include <lumo/kivo/workspaces/workspace_manager.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class kivo_app;
class command_registry;

class workspace_hosting final : public workspace_host, public workspace_command_host {
public:
    // Builds the manager over `root`: it indexes the root and removes stale workspaces at once.
    workspace_hosting(kivo_app& app, std::filesystem::path root, std::shared_ptr<spdlog::logger> logger);
    workspace_hosting(const workspace_hosting&) = delete;
    workspace_hosting& operator=(const workspace_hosting&) = delete;
    ~workspace_hosting() override;

    workspace_manager& manager() noexcept { return *manager_; }

    // The "workspace" commands of the server tree and the "fs" commands of project trees.
    void register_commands(command_registry& registry);

    std::filesystem::path projects_directory() const override;
    std::error_code load_project(std::string_view name, const std::filesystem::path& folder,
                                 bool as_workspace) override;
    bool unload_project(std::string_view name) override;
    bool is_project_loaded(std::string_view name) const override;
    void write_record(records::log_record record) override;
    std::string client_endpoint(const api::request_context& request) const override;
    void audit(const api::request_context& request, std::string_view sub_type, lumo::json data) override;

private:
    kivo_app& app_;
    std::unique_ptr<workspace_manager> manager_;
};

}  // namespace lumo::kivo
