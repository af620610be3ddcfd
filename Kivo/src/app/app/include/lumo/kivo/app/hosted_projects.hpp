#pragma once

// The projects a server hosts: one entry per name (empty while the name is reserved, loading or unloading), a
// short id per loaded project, loading with its announcements and audit records, unloading, and the autostart
// list. The application owns one host; the project commands, the workspace manager and the autostart reach the
// projects through it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>
#include <lumo/utils/string_hash.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class client_context;

// Client notification types and origins of "kivo.event" frames.
enum class client_notification_type : std::int32_t { project_load = 1, project_unload = 2 };

// The text of a "kivo.event" frame about a project: {"cmd":"kivo.event","data":{"detail":{"project_name":...},
// "source":"internal","type":"project_load"|"project_unload"}}.
std::string project_event_frame(client_notification_type type, std::string_view project_name);

class hosted_projects {
public:
    struct environment {
        // The application logger; the host logs on it and projects log on "P:<id>" clones of it.
        std::shared_ptr<spdlog::logger> logger;
        // The server's audit trail ("loadSuccess", "loadFailed").
        std::shared_ptr<records::record_sink> audit;
        std::function<std::filesystem::path()> projects_directory;
        // The settings of a new project (pool, registry, certificates, plug-in paths); name, id and folder are
        // set by the host afterwards.
        std::function<Project::settings()> project_settings;
        // A snapshot of the connected clients.
        std::function<std::vector<std::shared_ptr<client_context>>()> clients;
    };

    explicit hosted_projects(environment env);
    ~hosted_projects();
    hosted_projects(const hosted_projects&) = delete;
    hosted_projects& operator=(const hosted_projects&) = delete;

    // --- the projects map
    // False when the name has an entry already (loaded, loading, reserved or unloading).
    bool reserve_project_name(std::string_view name);
    // Removes the entry only while it holds no project.
    void release_project_name(std::string_view name);
    void register_project(std::string_view name, std::shared_ptr<Project> project);
    void erase_project_entry(std::string_view name);
    // Moves the project out of its entry, which stays (reserved) until the unload ends.
    std::shared_ptr<Project> take_project(std::string_view name);
    // Nothing for a reserved name.
    std::shared_ptr<Project> find_project(std::string_view name) const;
    // Names of the loaded projects (reserved names left out), sorted.
    std::vector<std::string> loaded_project_names() const;
    std::vector<std::shared_ptr<Project>> loaded_projects() const;

    // --- ids: four characters of "A".."Z", "1".."9", "0", unique among loaded and loading projects
    std::string generate_project_id();
    void release_project_id(std::string_view id);
    bool project_id_in_use(std::string_view id) const;

    // --- loading and unloading
    // 12 "invalid name" and 2 "in use" before anything happens; any failure of the load itself as its error
    // code (std::system_error) or 0x7fffffff "exception", with nothing left registered.
    std::error_code load_project(std::string_view name, const std::filesystem::path& folder, bool as_workspace);
    // The project folder below the projects directory; 1 "not found" when there is no such folder.
    std::error_code load_project_by_name(std::string_view name);
    // False when no project of that name is loaded. Every step runs even when one fails; the id is always
    // released, and the name too unless `keep_reserved` (then `release_project_name` ends the reservation).
    // Call it off the primary pool: the project's API manager drains its commands on it.
    bool unload_project(std::string_view name, bool keep_reserved = false);
    void unload_all_projects();

    // --- autostart
    // Empty when autostart is off; otherwise ordered by name (stable: the first entry of a name is kept).
    static std::vector<system_config::autostart_entry_t> collect_autostart_entries(const system_config& config);
    // The number of projects that loaded.
    std::size_t load_autostart_projects(const std::vector<system_config::autostart_entry_t>& entries);

private:
    void notify_server_clients(client_notification_type type, std::string_view name);

    environment env_;
    mutable std::mutex projects_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Project>, utils::transparent_string_hash, std::equal_to<>>
        project_map_;
    mutable std::mutex ids_mutex_;
    std::set<std::string, std::less<>> instance_ids_;
};

}  // namespace lumo::kivo
