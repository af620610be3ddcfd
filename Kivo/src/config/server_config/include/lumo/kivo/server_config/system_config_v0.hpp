#pragma once

// The version-0 system configuration record and the nested records that every later version reuses:
// listeners with their TLS settings, the run-as account, autostart entries, log settings, and the
// version-0 forms of the paths and project settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/common.h>
#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/config_record/ip_address.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo {

namespace config {

// Log levels travel as text. Several texts read as one level; the first text of a level is the one
// written, and the level "off" has none.
struct log_level_name {
    std::string_view text;
    spdlog::level::level_enum level;
};

inline constexpr log_level_name log_level_names[] = {
    {"trace", spdlog::level::trace},    {"debug", spdlog::level::debug},       {"dbg", spdlog::level::debug},
    {"info", spdlog::level::info},      {"information", spdlog::level::info},  {"warning", spdlog::level::warn},
    {"warn", spdlog::level::warn},      {"notification", spdlog::level::warn}, {"notice", spdlog::level::warn},
    {"error", spdlog::level::err},      {"critical", spdlog::level::critical}, {"crit", spdlog::level::critical},
    {"fatal", spdlog::level::critical}, {"highest", spdlog::level::trace},     {"lowest", spdlog::level::critical},
};

// The level of a text (byte for byte, first match), or nothing.
std::optional<spdlog::level::level_enum> log_level_from_text(std::string_view text) noexcept;

template <>
struct value_io<spdlog::level::level_enum> {
    static read_status read(const lumo::json& j, spdlog::level::level_enum& target, deserialization_context&);
    // Throws lumo::serialization::serialization_error "invalid enum value" for a level without a text.
    static void write(lumo::json& j, spdlog::level::level_enum value);
};

}  // namespace config

// The tag of "kivo.json" in all its versions (0 and 1 here and in system_config_v1.hpp, 2 in system_config.hpp).
struct system_config_tag;

template <>
struct versioned_config_storage<system_config_tag, 0> {
    struct type {
        struct listener_t {
            struct tls_t {
                bool enabled = true;
                std::optional<std::filesystem::path> certificate_path;
                std::optional<std::filesystem::path> private_key_path;
                std::optional<std::string> cipher_list;
                std::optional<std::string> ciphersuites;

                friend bool operator==(const tls_t&, const tls_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<tls_t>) {
                    namespace c = config;
                    return c::members(c::required("enabled", &tls_t::enabled),
                                      c::emptied("certificate_path", "certificatePath", &tls_t::certificate_path),
                                      c::emptied("private_key_path", "privateKeyPath", &tls_t::private_key_path),
                                      c::emptied("cipher_list", "cipherList", &tls_t::cipher_list),
                                      c::emptied("ciphersuites", &tls_t::ciphersuites));
                }
            };

            std::int64_t id = 0;
            boost::asio::ip::address address{boost::asio::ip::address_v4::any()};
            std::uint16_t port = 0;
            bool optional = false;
            bool enabled = true;
            tls_t tls;

            friend bool operator==(const listener_t&, const listener_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<listener_t>) {
                namespace c = config;
                return c::members(c::required("id", &listener_t::id), c::required("address", &listener_t::address),
                                  c::required("port", &listener_t::port), c::keeps("optional", &listener_t::optional),
                                  c::keeps("enabled", &listener_t::enabled), c::keeps("tls", &listener_t::tls));
            }
        };

        // An account is unset, a name, or a numeric identifier.
        using account_value = std::variant<std::monostate, std::string, std::uint32_t>;

        struct runas_t {
            account_value user;
            account_value group;

            friend bool operator==(const runas_t&, const runas_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<runas_t>) {
                namespace c = config;
                return c::members(c::keeps("user", &runas_t::user), c::keeps("group", &runas_t::group));
            }
        };

        struct autostart_entry_t {
            std::string name;
            std::optional<std::filesystem::path> path;

            friend bool operator==(const autostart_entry_t&, const autostart_entry_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<autostart_entry_t>) {
                namespace c = config;
                return c::members(c::required("name", &autostart_entry_t::name),
                                  c::emptied("path", &autostart_entry_t::path));
            }
        };

        struct log_t {
            spdlog::level::level_enum std_severity = spdlog::level::info;
            spdlog::level::level_enum file_severity = spdlog::level::info;
            std::optional<std::filesystem::path> file_path = std::filesystem::path("%configpath%/kivo.log");
            std::optional<std::uint64_t> file_rotate_size = 16777216;

            friend bool operator==(const log_t&, const log_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<log_t>) {
                namespace c = config;
                return c::members(c::keeps("std_severity", "stdSeverity", &log_t::std_severity),
                                  c::keeps("file_severity", "fileSeverity", &log_t::file_severity),
                                  c::keeps("file_path", "filePath", &log_t::file_path),
                                  c::keeps("file_rotate_size", "fileRotateSize", &log_t::file_rotate_size));
            }
        };

        struct paths_t {
            std::filesystem::path system_database = "%configpath%/kivo.sqlite";
            std::filesystem::path user_database = "%configpath%/user.sqlite";
            std::filesystem::path project_directory = "%configpath%/Velmo Projects";
            std::filesystem::path legacy_config_database;  // not in the file

            friend bool operator==(const paths_t&, const paths_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<paths_t>) {
                namespace c = config;
                return c::members(c::keeps("system_database", "systemDatabase", &paths_t::system_database),
                                  c::keeps("user_database", "userDatabase", &paths_t::user_database),
                                  c::keeps("project_directory", "projectDirectory", &paths_t::project_directory));
            }
        };

        struct project_settings_t {
            std::filesystem::path project_database_subdir = ".db";
            std::string database_extension = "sqlite";
            std::string user_database_name = "user";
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
                    c::keeps("user_database_name", "userDatabaseName", &p::user_database_name),
                    c::keeps("custom_database_name", "customDatabaseName", &p::custom_database_name),
                    c::keeps("parallel_extension_connect", "parallelExtensionConnect", &p::parallel_extension_connect),
                    c::keeps("update_databases", "updateDatabases", &p::update_databases),
                    c::keeps("vacuum_databases", "vacuumDatabases", &p::vacuum_databases));
            }
        };

        // The listener every fresh configuration starts with: all addresses, port 10123, TLS on.
        static listener_t default_listener() {
            listener_t listener;
            listener.id = 1;
            listener.port = 10123;
            return listener;
        }

        std::filesystem::path config_file;
        std::vector<listener_t> listeners{default_listener()};
        runas_t runas;
        log_t log;
        paths_t paths;
        project_settings_t project_settings;
        std::vector<autostart_entry_t> autostart_projects;
        bool limit_thread_pool = true;
        bool autostart_enabled = true;
        bool reset_admin_password = false;
        bool upnp_discovery = false;
        std::vector<std::string> update_projects;

        friend bool operator==(const type&, const type&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("listeners", &type::listeners), c::keeps("runas", &type::runas),
                              c::keeps("log", &type::log), c::keeps("paths", &type::paths),
                              c::keeps("project_settings", "projectSettings", &type::project_settings),
                              c::keeps("autostart_projects", "autostartProjects", &type::autostart_projects),
                              c::keeps("upnp_discovery", "upnpDiscovery", &type::upnp_discovery));
        }
    };
};

using system_config_v0 = versioned_config_storage<system_config_tag, 0>::type;

}  // namespace lumo::kivo
