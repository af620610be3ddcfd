#pragma once

// The system configuration of the server ("kivo.json", version 2): the record, its defaults, reading by
// version, the atomic save, "%configpath%" resolution, the autostart changes and the settings of the
// server-level data store.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/config_record/ip_address.hpp>
#include <lumo/kivo/config_record/pds_sync_mode.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/server_config/auth_realm_config.hpp>
#include <lumo/kivo/server_config/rate_limiter_config.hpp>
#include <lumo/kivo/server_config/system_config_v0.hpp>
#include <lumo/kivo/server_config/system_config_v1.hpp>

namespace lumo::kivo {

// The limits of the web front end; an unset limit is one the configuration does not set.
struct dirty_rate_limits {
    std::optional<lumo::utils::rate_limiter_config> listener;
    std::optional<lumo::utils::rate_limiter_config> http_requests;
    std::optional<lumo::utils::rate_limiter_config> ws;
    std::optional<lumo::utils::rate_limiter_config> ws_authenticated;

    friend bool operator==(const dirty_rate_limits&, const dirty_rate_limits&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<dirty_rate_limits>) {
        namespace c = config;
        return c::members(c::keeps("listener", &dirty_rate_limits::listener),
                          c::keeps("http_requests", "httpRequests", &dirty_rate_limits::http_requests),
                          c::keeps("ws", &dirty_rate_limits::ws),
                          c::keeps("ws_authenticated", "wsAuthenticated", &dirty_rate_limits::ws_authenticated));
    }
};

template <>
struct versioned_config_storage<system_config_tag, 2> {
    struct type {
        using listener_t = system_config_v0::listener_t;
        using runas_t = system_config_v0::runas_t;
        using autostart_entry_t = system_config_v0::autostart_entry_t;
        using log_t = system_config_v0::log_t;
        using paths_t = system_config_v1::paths_t;
        using project_settings_t = system_config_v1::project_settings_t;

        // Settings of the server-level data store.
        struct data_store_system_config {
            pds_sync_mode sync_mode = pds_sync_mode::automatic;
            std::optional<std::uint64_t> storage_size_limit = 10485760;
            std::optional<config::days32> storage_time_limit;
            double cyclic_cleanup_percentage = 0.01;

            friend bool operator==(const data_store_system_config&, const data_store_system_config&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<data_store_system_config>) {
                namespace c = config;
                using d = data_store_system_config;
                return c::members(
                    c::keeps("sync_mode", "syncMode", &d::sync_mode),
                    c::keeps("storage_size_limit", "storageSizeLimit", &d::storage_size_limit),
                    c::keeps("storage_time_limit", "storageTimeLimit", &d::storage_time_limit),
                    c::keeps("cyclic_cleanup_percentage", "cyclicCleanupPercentage", &d::cyclic_cleanup_percentage));
            }
        };

        std::filesystem::path config_file;  // the file the record was loaded from; never read or written
        std::vector<listener_t> listeners{system_config_v0::default_listener()};
        std::vector<authentication_realm_config> authentication_realms{default_authentication_realm()};
        runas_t runas;
        log_t log;
        paths_t paths;
        project_settings_t project_settings;
        std::vector<autostart_entry_t> autostart_projects;
        std::optional<std::uint32_t> thread_pool_concurrency;
        bool limit_thread_pool = true;      // not in the file
        bool autostart_enabled = true;      // not in the file
        bool reset_admin_password = false;  // not in the file
        bool zentra_features = false;       // not in the file
        bool upnp_discovery = false;
        std::chrono::seconds client_session_refresh_timeout{180};
        dirty_rate_limits rate_limits;
        std::vector<std::string> update_projects;                   // not in the file
        std::optional<std::filesystem::path> legacy_user_database;  // not in the file
        std::vector<boost::asio::ip::address> reverse_proxies;
        data_store_system_config data_store;

        // `input` with an element "%configpath%" (the whole element, case-sensitive) replaced by the directory
        // of the configuration file (`config_file`, else `legacy_config_database` of `paths`). Without either
        // the input comes back unchanged.
        std::filesystem::path resolve_path(const std::filesystem::path& input) const;

        friend bool operator==(const type&, const type&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(
                c::keeps("listeners", &type::listeners),
                c::keeps("authentication_realms", "authenticationRealms", &type::authentication_realms),
                c::keeps("runas", &type::runas), c::keeps("log", &type::log), c::keeps("paths", &type::paths),
                c::keeps("project_settings", "projectSettings", &type::project_settings),
                c::keeps("thread_pool_concurrency", "threadPoolConcurrency", &type::thread_pool_concurrency),
                c::keeps("autostart_projects", "autostartProjects", &type::autostart_projects),
                c::keeps("upnp_discovery", "upnpDiscovery", &type::upnp_discovery),
                c::keeps("client_session_refresh_timeout", "clientSessionRefreshTimeout",
                         &type::client_session_refresh_timeout),
                c::keeps("rate_limits", "rateLimits", &type::rate_limits),
                c::keeps("reverse_proxies", "reverseProxies", &type::reverse_proxies),
                c::keeps("data_store", "dataStore", &type::data_store));
        }
    };
};

using system_config = versioned_config_storage<system_config_tag, 2>::type;
using data_store_system_config = system_config::data_store_system_config;

inline constexpr std::uint64_t system_config_version = 2;

// Puts every member, `config_file` included, to its default.
void fill_system_config_defaults(system_config& config);

// Reads a system configuration document into `target`. Version 2 is read over the defaults; versions 0
// and 1 are read and converted (system_config_legacy.hpp), replacing `target` only when they read. Throws
// lumo::serialization::exception_with_context for a malformed document and std::runtime_error "Invalid
// configuration version" for a version it does not read. `config_file` ends up empty.
void read_system_config(const lumo::json& document, system_config& target);

// The document of a record: every member of the file plus "version" 2.
lumo::json write_system_config(const system_config& config);

// The text of the file: the document indented by 4, keys in ascending order, no final newline.
std::string system_config_text(const system_config& config);

// Writes the file atomically: "<target>.tmp" is written, flushed to disk and renamed over `target`, so a
// failed save leaves `target` as it was. Throws std::system_error when the temporary file cannot be opened
// or written, std::filesystem::filesystem_error ("rename", both paths) when the rename fails.
void save_system_config(const system_config& config, const std::filesystem::path& target);

// Parses and reads `file` into `config` and adopts the file as `config_file` (absolute). Throws
// std::system_error when the file cannot be opened, lumo::json::parse_error for bad JSON, and what
// `read_system_config` throws.
void load_system_config_file(const std::filesystem::path& file, system_config& config);

// Saves to `target` and adopts it (absolute) as `config_file`.
void save_system_config_as(system_config& config, const std::filesystem::path& target);

// Makes `file` the record's `config_file`, as an absolute path so that "%configpath%" never resolves
// against an empty directory.
void adopt_config_file(system_config& config, const std::filesystem::path& file);

// Autostart changes on a record whose lock the caller holds. Each saves to `config_file` when that is set
// and the change succeeded; a failing save throws and leaves the change in memory. Errors are codes of the
// project command category: 5 "autostart already exists" (add), 6 "autostart not found" (set, remove).
std::error_code autostart_add_unlocked(system_config& config, std::string_view name,
                                       std::optional<std::filesystem::path> path);
std::error_code autostart_set_unlocked(system_config& config, std::string_view name,
                                       std::optional<std::filesystem::path> path);
std::error_code autostart_remove_unlocked(system_config& config, std::string_view name);

// The same under the configuration mutex, held up to the end of the save.
template <class Mutex>
std::error_code autostart_add(Mutex& config_mutex, system_config& config, std::string_view name,
                              std::optional<std::filesystem::path> path) {
    std::lock_guard lock(config_mutex);
    return autostart_add_unlocked(config, name, std::move(path));
}

template <class Mutex>
std::error_code autostart_set(Mutex& config_mutex, system_config& config, std::string_view name,
                              std::optional<std::filesystem::path> path) {
    std::lock_guard lock(config_mutex);
    return autostart_set_unlocked(config, name, std::move(path));
}

template <class Mutex>
std::error_code autostart_remove(Mutex& config_mutex, system_config& config, std::string_view name) {
    std::lock_guard lock(config_mutex);
    return autostart_remove_unlocked(config, name);
}

}  // namespace lumo::kivo
