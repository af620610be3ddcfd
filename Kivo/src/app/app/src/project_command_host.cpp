#include "project_command_host.hpp"

#include <algorithm>

#include <lumo/kivo/app/command_line.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo {

namespace fs = std::filesystem;

class project_command_host::project_settings_view final : public project_configuration {
public:
    explicit project_settings_view(Project& project) : project_(project) {}

    void read_project_config(const std::function<void(const project_config&)>& read) const override {
        auto& slot = project_.project_config_slot();
        std::lock_guard lock(slot.mutex);
        read(slot.config);
    }
    void change_project_config(const std::function<void(project_config&)>& change) override {
        auto& slot = project_.project_config_slot();
        std::lock_guard lock(slot.mutex);
        change(slot.config);
        project_.mark_config_dirty(config_file::project);
    }
    const project_storage& storage() const override { return project_.storage(); }

private:
    Project& project_;
};

project_command_host::project_command_host(environment env) : env_(std::move(env)) {}

project_command_host::~project_command_host() = default;

fs::path project_command_host::projects_directory() const {
    return env_.projects_directory ? env_.projects_directory() : fs::path();
}

bool project_command_host::is_project_loaded(std::string_view name) const {
    return env_.projects->find_project(name) != nullptr;
}

std::error_code project_command_host::load_project(std::string_view name) {
    return env_.projects->load_project_by_name(name);
}

bool project_command_host::unload_project(std::string_view name) { return env_.projects->unload_project(name); }

std::error_code project_command_host::unload_and_reserve(std::string_view name) {
    if (env_.projects->unload_project(name, true)) return {};
    if (!env_.projects->reserve_project_name(name)) return make_error_code(project_errc::in_use);
    return {};
}

void project_command_host::release_project_name(std::string_view name) noexcept {
    try {
        env_.projects->release_project_name(name);
    } catch (...) {
        // Releasing only erases a map entry; nothing is left to undo.
    }
}

lumo::iosdk::v2::guid project_command_host::workspace_of(std::string_view) const {
    // No designer workspaces are registered by this server yet.
    return lumo::iosdk::v2::guid();
}

std::string project_command_host::server_version() const { return env_.version; }

void project_command_host::audit(const api::request_context& request, std::string_view sub_type, lumo::json data) {
    records::caller_identity caller;
    if (request.client) {
        const auto user = request.client->get_user();
        if (user.is_authenticated()) caller.user = user.username;
    }
    records::create_log_record(env_.audit, records::severity::info, "project", std::string(sub_type), &caller,
                               std::move(data));
}

std::vector<autostart_entry_t> project_command_host::autostart_entries() const {
    std::lock_guard lock(*env_.config_mutex);
    if (env_.config->config_file.empty()) return env_.config->autostart_projects;
    system_config stored;
    read_system_config_file(stored, env_.config->config_file);
    return stored.autostart_projects;
}

std::error_code project_command_host::change_autostart(const autostart_change& change) {
    std::lock_guard lock(*env_.config_mutex);
    auto& running = *env_.config;
    if (running.config_file.empty()) return change(running.autostart_projects);
    // The file is read anew: the running record also holds this run's command-line additions and overrides.
    system_config stored;
    read_system_config_file(stored, running.config_file);
    const auto before = stored.autostart_projects;
    auto entries = stored.autostart_projects;
    if (const auto error = change(entries)) return error;
    // Command-line entries of this run stay in the running list after the file's new entries.
    std::vector<autostart_entry_t> next = entries;
    for (const auto& entry : running.autostart_projects) {
        const bool from_file =
            std::any_of(before.begin(), before.end(), [&](const autostart_entry_t& e) { return e.name == entry.name; });
        if (!from_file) next.push_back(entry);
    }
    running.autostart_projects = std::move(next);
    stored.autostart_projects = std::move(entries);
    save_system_config(stored, running.config_file);
    return {};
}

project_configuration& project_command_host::configuration_of(api::project_services& services) {
    auto& project = static_cast<Project&>(services);
    std::lock_guard lock(views_mutex_);
    std::erase_if(views_, [](const auto& entry) { return entry.second.first.expired(); });
    auto& view = views_[&project];
    if (!view.second) view = {project.weak_from_this(), std::make_unique<project_settings_view>(project)};
    return *view.second;
}

}  // namespace lumo::kivo
