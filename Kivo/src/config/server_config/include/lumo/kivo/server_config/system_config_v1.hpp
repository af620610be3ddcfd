#pragma once

// The version-1 system configuration record. Its paths and project settings are also those of the current
// version.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/server_config/auth_realm_config.hpp>
#include <lumo/kivo/server_config/system_config_v0.hpp>

namespace lumo::kivo {

template <>
struct versioned_config_storage<system_config_tag, 1> {
    struct type {
        using listener_t = system_config_v0::listener_t;
        using runas_t = system_config_v0::runas_t;
        using autostart_entry_t = system_config_v0::autostart_entry_t;
        using log_t = system_config_v0::log_t;

        struct paths_t {
            std::filesystem::path system_database = "%configpath%/kivo.sqlite";
            std::filesystem::path project_directory = "%configpath%/Velmo Projects";
            std::filesystem::path user_data_database = "%configpath%/userdata.sqlite";  // not in the file
            std::filesystem::path legacy_config_database;                               // not in the file

            friend bool operator==(const paths_t&, const paths_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<paths_t>) {
                namespace c = config;
                return c::members(c::keeps("system_database", "systemDatabase", &paths_t::system_database),
                                  c::keeps("project_directory", "projectDirectory", &paths_t::project_directory));
            }
        };

        struct project_settings_t {
            std::filesystem::path project_database_subdir = ".db";
            std::string database_extension = "sqlite";
            std::string custom_database_name = "custom";
            bool parallel_extension_connect = true;
            bool update_databases = true;
            bool vacuum_databases = false;

            friend bool operator==(const project_settings_t&, const project_settings_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<project_settings_t>) {
                namespace c = config;
                using p = project_settings_t;
                return c::members(
                    c::keeps("project_database_subdir", "projectDatabaseSubdir", &p::project_database_subdir),
                    c::keeps("database_extension", "databaseExtension", &p::database_extension),
                    c::keeps("custom_database_name", "customDatabaseName", &p::custom_database_name),
                    c::keeps("parallel_extension_connect", "parallelExtensionConnect", &p::parallel_extension_connect),
                    c::keeps("update_databases", "updateDatabases", &p::update_databases),
                    c::keeps("vacuum_databases", "vacuumDatabases", &p::vacuum_databases));
            }
        };

        std::filesystem::path config_file;
        std::vector<listener_t> listeners{system_config_v0::default_listener()};
        std::vector<authentication_realm_config> authentication_realms{default_authentication_realm()};
        runas_t runas;
        log_t log;
        paths_t paths;
        project_settings_t project_settings;
        std::vector<autostart_entry_t> autostart_projects;
        bool limit_thread_pool = true;
        bool autostart_enabled = true;
        bool reset_admin_password = false;
        bool upnp_discovery = false;
        std::optional<std::uint32_t> io_pool_threads;
        std::vector<std::string> update_projects;
        std::optional<std::filesystem::path> legacy_user_database;

        friend bool operator==(const type&, const type&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("listeners", &type::listeners),
                              c::keeps("authentication_realms", "authenticationRealms", &type::authentication_realms),
                              c::keeps("runas", &type::runas), c::keeps("log", &type::log),
                              c::keeps("paths", &type::paths),
                              c::keeps("project_settings", "projectSettings", &type::project_settings),
                              c::keeps("autostart_projects", "autostartProjects", &type::autostart_projects),
                              c::keeps("upnp_discovery", "upnpDiscovery", &type::upnp_discovery),
                              c::emptied("io_pool_threads", "ioPoolThreads", &type::io_pool_threads));
        }
    };
};

using system_config_v1 = versioned_config_storage<system_config_tag, 1>::type;

}  // namespace lumo::kivo
