#pragma once

// What the project command areas need of the application that hosts the projects, and of one loaded project.
// The application implements both interfaces; the handlers hold nothing else of it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/project_files/project_config.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

using autostart_entry_t = system_config::autostart_entry_t;

// One loaded project's settings that "projectconfig.get" and "projectconfig.set" read and change.
class project_configuration {
public:
    virtual ~project_configuration() = default;

    // Runs `read` on the project record ("project.json") while holding the record's mutex.
    virtual void read_project_config(const std::function<void(const project_config&)>& read) const = 0;
    // Runs `change` on the project record while holding its mutex and, still holding it, marks "project.json"
    // for the debounced save (also when `change` left the record as it was).
    virtual void change_project_config(const std::function<void(project_config&)>& change) = 0;
    // The project's folder: "velmo.json" is read and written through it.
    virtual const project_storage& storage() const = 0;
};

// The application as the project command areas see it. Every operation may be called from any pool thread at
// the same time as any other.
class project_host {
public:
    // Changes the autostart entries kept in the configuration file; returns the command's error.
    using autostart_change = std::function<std::error_code(std::vector<autostart_entry_t>& entries)>;

    virtual ~project_host() = default;

    // The projects directory, "%configpath%" resolved.
    virtual std::filesystem::path projects_directory() const = 0;

    // True when a project of that name is loaded (false while it is still loading).
    virtual bool is_project_loaded(std::string_view name) const = 0;

    // Loads the project folder projects directory / `name` synchronously and announces it to the server's
    // clients. Errors of "lumo:kivo:project": 12 "invalid name" (a name that `is_valid_name` refuses), 2 "in use"
    // (loaded, loading, or reserved), 1 "not found" (no such folder: nothing is created); the load's own error
    // otherwise (the host logs and audits a failed load itself).
    virtual std::error_code load_project(std::string_view name) = 0;

    // Unloads the loaded project of that name; false when none is loaded.
    virtual bool unload_project(std::string_view name) = 0;

    // Unloads the project of that name when it is loaded and keeps the name reserved until
    // `release_project_name`: no load of that name starts meanwhile. "lumo:kivo:project" 2 "in use" while a load
    // or another reservation of the name runs; nothing is unloaded or reserved then.
    virtual std::error_code unload_and_reserve(std::string_view name) = 0;
    // Ends a reservation made by `unload_and_reserve`.
    virtual void release_project_name(std::string_view name) noexcept = 0;

    // The GUID of the designer workspace registered for an application of that name; all zero when none.
    virtual lumo::iosdk::v2::guid workspace_of(std::string_view app_name) const = 0;

    // The server's version: "{major}.{minor}.{patch} ({branch}/{commit})".
    virtual std::string server_version() const = 0;

    // Writes one audit record into the server-level data store (nothing without one): severity "info", type
    // "project", the given sub-type, the requesting client's user and endpoint, and `data`.
    virtual void audit(const api::request_context& request, std::string_view sub_type, lumo::json data) = 0;

    // A copy of the autostart entries of the configuration file, in stored order. Entries added on the
    // command line ("--autostart-project") for this run are not among them.
    virtual std::vector<autostart_entry_t> autostart_entries() const = 0;
    // Runs `change` on the configuration file's autostart entries under the configuration mutex. When it
    // returns success and the configuration has a file, the file is replaced atomically before the mutex is
    // released, written without any command-line override ("--autostart-project", "--project-directory").
    // A failed save throws; the change then stays in memory.
    virtual std::error_code change_autostart(const autostart_change& change) = 0;

    // The settings of a loaded project, for the nodes of its command tree; lives as long as the project.
    virtual project_configuration& configuration_of(api::project_services& project) = 0;
};

}  // namespace lumo::kivo
