#pragma once

// The application as the project command areas see it: the hosted projects, the autostart list of the
// configuration file, the server's version and audit trail.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <lumo/kivo/app/hosted_projects.hpp>
#include <lumo/kivo/project_commands/project_host.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/server_config/system_config.hpp>

namespace lumo::kivo {

class project_command_host final : public project_host {
public:
    struct environment {
        hosted_projects* projects = nullptr;
        std::function<std::filesystem::path()> projects_directory;
        // The running configuration and its mutex; the autostart list of its file is read and written anew on
        // every call, so command-line additions never reach the file.
        system_config* config = nullptr;
        std::mutex* config_mutex = nullptr;
        std::string version;
        std::shared_ptr<records::record_sink> audit;
    };

    explicit project_command_host(environment env);
    ~project_command_host() override;

    std::filesystem::path projects_directory() const override;
    bool is_project_loaded(std::string_view name) const override;
    std::error_code load_project(std::string_view name) override;
    bool unload_project(std::string_view name) override;
    std::error_code unload_and_reserve(std::string_view name) override;
    void release_project_name(std::string_view name) noexcept override;
    lumo::iosdk::v2::guid workspace_of(std::string_view app_name) const override;
    std::string server_version() const override;
    void audit(const api::request_context& request, std::string_view sub_type, lumo::json data) override;
    std::vector<autostart_entry_t> autostart_entries() const override;
    std::error_code change_autostart(const autostart_change& change) override;
    project_configuration& configuration_of(api::project_services& project) override;

private:
    class project_settings_view;

    environment env_;
    std::mutex views_mutex_;
    // One view per loaded project, dropped once its project has gone.
    std::map<const Project*, std::pair<std::weak_ptr<Project>, std::unique_ptr<project_settings_view>>> views_;
};

}  // namespace lumo::kivo
