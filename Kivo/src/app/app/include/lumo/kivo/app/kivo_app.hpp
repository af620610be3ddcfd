#pragma once

// The server application: one object per server run. It owns every server-wide service, runs the
// start-up sequence, the main loop and the shutdown, and is the one place other subsystems reach
// server-wide state through.

#include <lumo/kivo/app/audit_keys.hpp>
#include <lumo/kivo/app/command_line.hpp>
#include <lumo/kivo/app/config_access.hpp>
#include <lumo/kivo/app/console.hpp>
#include <lumo/kivo/certificates/store.hpp>
#include <lumo/kivo/http/content_policy.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/webserver/listener_manager.hpp>
#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class client_context;
class websocket_upgrader;
class hosted_projects;
class project_host;
class Project;
struct option_cipher;
class authentication_manager;
class sqlite_userdata_storage;
class command_registry;
struct kivo_runtime_info;

namespace api {
class api_manager;
}

// The installation's fixed paths, computed once when the application is built.
struct app_paths {
    std::filesystem::path config_directory;
    std::filesystem::path resources_directory;
    std::filesystem::path kivodef_database;
    std::filesystem::path userdef_database;
    std::filesystem::path tabledefs_database;
    std::filesystem::path hmidef_database;
    std::filesystem::path plugin_directory;  // realm and I/O plug-ins are loaded from here only
};

// The main thread's I/O context and the timer that polls the console keyboard; each key read goes to
// `on_key`.
class io_context_holder {
public:
    static constexpr std::chrono::nanoseconds key_poll_interval{50000000};

    explicit io_context_holder(std::function<void(int key)> on_key);
    ~io_context_holder();

    // Runs the context, kept alive by a work guard, until stop(). Errors are thrown as std::system_error.
    void run();
    void stop();
    boost::asio::any_io_executor executor();
    boost::asio::io_context& context() noexcept { return context_; }

    void arm_key_timer(std::chrono::nanoseconds interval);
    void poll_console_keys(const boost::system::error_code& error, std::chrono::nanoseconds interval);

    // Standard input by default; tests hand in a pipe.
    void set_keyboard_fd(int fd) noexcept { keyboard_fd_ = fd; }

private:
    std::function<void(int key)> on_key_;
    boost::asio::io_context context_;
    boost::asio::steady_timer key_timer_;
    int keyboard_fd_ = 0;
    std::optional<console_keyboard> keyboard_;
};

class kivo_app {
public:
    // Throws when the executable's path or the HTTP content settings cannot be read, and when the pool
    // size is out of range.
    kivo_app(system_config config, start_context context);
    ~kivo_app();
    kivo_app(const kivo_app&) = delete;
    kivo_app& operator=(const kivo_app&) = delete;

    // One server run: 0 clean end, 1 failed start-up step, 2 clean end with a restart requested.
    int run();

    // Builds the server's authentication manager and loads the enabled system realms in their configured order;
    // false (after a critical log line) at the first realm that fails.
    bool load_system_realms();
    authentication_manager* authentication() const noexcept { return authentication_.get(); }
    void apply_log_settings();

    // Main loop, console keys, status page, shutdown and restart.
    void main_loop();
    void request_shutdown();
    void request_restart();
    void print_status();
    void on_console_key(int key);
    bool shutdown_requested() const noexcept { return shutdown_requested_.load(); }
    bool restart_requested() const noexcept { return restart_requested_.load(); }
    io_context_holder& main_context() noexcept { return main_context_; }

    // Paths and configuration.
    const app_paths& paths() const noexcept { return paths_; }
    const std::filesystem::path& resources_directory() const noexcept { return paths_.resources_directory; }
    std::filesystem::path config_location() const;
    std::filesystem::path projects_directory() const;
    std::filesystem::path workspaces_directory() const;
    std::filesystem::path user_database_path() const;
    bool upnp_discovery_enabled() const;
    system_config system_config_copy() const;
    std::filesystem::path http_config_path() const;

    // HTTP content settings and the policy compiled from them.
    lumo::web::server::http::content_policy content_policy() const;
    // Saves the settings (atomically) as "httpd.json" in the configuration directory, never over the
    // installation's template, and remembers that file as their location.
    void save_http_config();

    // Worker pools.
    std::uint32_t thread_pool_size() const;
    boost::asio::any_io_executor pool_executor();
    boost::asio::any_io_executor pds_executor();

    // Audit keys.
    std::filesystem::path audit_key_path() const { return paths_.config_directory / "audit.key"; }
    std::filesystem::path audit_signing_key_path() const { return paths_.config_directory / "audit-signing.pem"; }
    void load_audit_keys();
    void load_audit_encryption_key();
    void load_audit_signing_key();
    key_bytes audit_encryption_key() const;
    lumo::openssl::pkey audit_signing_key() const;

    void setup_data_directory();

    // Server-level services: the system certificate store, the web server and its listener manager.
    void start_server();
    // The server's user data store ("userdata.sqlite" at the configured user database path).
    void open_userdata_storage();
    webserver* web_server() noexcept { return web_server_.get(); }
    lumo::kivo::listener_manager* listeners() noexcept { return listener_manager_.get(); }
    lumo::iosdk::v2::cert::store* certificate_store() noexcept { return certificate_store_.get(); }
    // Where the server's audit records go until its data store exists.
    std::shared_ptr<records::memory_record_sink> audit_records() const { return audit_records_; }

    // Logging.
    const std::shared_ptr<spdlog::logger>& app_logger() const noexcept { return app_logger_; }
    // A clone of the application logger named "system>name" (child) or "name", with the server-level data
    // store as the target of the manager's records (empty until that store exists).
    manager_with_logger make_logger(std::string_view name, bool child) const;
    std::shared_ptr<project_data_store> data_store() const { return server_data_store_; }

    // Connected clients, in registration order.
    void add_client(std::shared_ptr<client_context> client);
    void remove_client(const client_context* client);
    std::vector<std::shared_ptr<client_context>> clients() const;
    std::size_t client_count() const;

    std::shared_ptr<const all_rate_limits> rate_limits() const { return rate_limit_settings_; }
    lumo::utils::ticks_time_point start_time() const noexcept { return start_time_; }
    std::int64_t client_session_refresh_timeout() const noexcept { return client_session_refresh_timeout_; }

    // The server's API manager (empty before start-up has made it).
    std::shared_ptr<api::api_manager> server_api() const { return server_api_; }

    // Project hosting (the host exists from the server API's start on). Loads and unloads run on the caller's
    // thread; unloading drains the project's API manager, so it is called off the primary pool.
    // 12 "invalid name", 2 "in use", or the failure of the load; empty on success.
    std::error_code load_project(std::string_view name, const std::filesystem::path& folder, bool as_workspace);
    // The folder below the projects directory; 1 "not found" when it does not exist.
    std::error_code load_project_by_name(std::string_view name);
    // False when no project of that name is loaded.
    bool unload_project(std::string_view name);
    void unload_all_projects();
    // Nothing for a name that is not loaded (also while it is reserved, loading or unloading).
    std::shared_ptr<Project> find_project(std::string_view name) const;
    std::vector<std::string> loaded_project_names() const;
    // Holds a name (an import, a reset, a deletion) so that no load takes it meanwhile; false when it is taken.
    bool reserve_project_name(std::string_view name);
    void release_project_name(std::string_view name);
    hosted_projects* projects() noexcept { return hosted_projects_.get(); }
    // The autostart task: skipped while no system user exists and a realm may receive the initial user;
    // otherwise loads the autostart entries in name order.
    boost::asio::awaitable<void> autostart_task(bool reset_system_users);

    // Hardware thread count used for sizing the pool; tests replace it.
    static std::function<unsigned()> hardware_concurrency;

private:
    void name_pool_threads();
    // Activates the enabled listeners in configuration order; throws for a failing one that is not optional.
    void activate_listeners();
    void stop_web_server();
    void join_primary_pool();
    void start_server_api();
    int update_projects(const std::vector<std::string>& names);

    std::atomic<bool> shutdown_requested_{false};
    std::atomic<bool> restart_requested_{false};
    std::mutex state_mutex_;
    app_paths paths_;
    mutable std::mutex config_mutex_;
    system_config config_;
    start_context start_context_;
    io_context_holder main_context_;
    mutable std::mutex http_config_mutex_;
    std::filesystem::path http_config_path_;
    http_config_record http_config_;
    lumo::web::server::http::content_policy http_content_policy_;
    mutable std::mutex audit_key_mutex_;
    key_bytes audit_key_;
    mutable std::mutex signing_key_mutex_;
    lumo::openssl::pkey signing_key_;
    std::shared_ptr<spdlog::logger> app_logger_;
    mutable std::mutex clients_mutex_;
    std::vector<std::shared_ptr<client_context>> client_list_;
    std::int64_t client_session_refresh_timeout_ = 0;
    std::optional<boost::asio::thread_pool> primary_pool_;
    std::optional<boost::asio::thread_pool> pds_pool_;
    bool primary_pool_joined_ = false;
    std::shared_ptr<project_data_store> server_data_store_;
    // Server-level services (data store, API manager, listeners, user data, certificate store, web server,
    // discovery, projects) join here as their subsystems arrive.
    // Declared before the authentication manager, which holds a pointer to it: destroyed after it.
    std::unique_ptr<sqlite_userdata_storage> userdata_storage_;
    std::unique_ptr<authentication_manager> authentication_;
    lumo::utils::ticks_time_point start_time_;
    std::shared_ptr<const all_rate_limits> rate_limit_settings_;
    std::unique_ptr<kivo_runtime_info> runtime_info_;
    std::unique_ptr<command_registry> command_registry_;
    std::shared_ptr<api::api_manager> server_api_;
    std::shared_ptr<records::memory_record_sink> audit_records_ = std::make_shared<records::memory_record_sink>();
    std::unique_ptr<lumo::iosdk::v2::cert::store> certificate_store_;
    std::unique_ptr<webserver> web_server_;
    std::shared_ptr<websocket_upgrader> websocket_upgrader_;
    std::unique_ptr<lumo::kivo::listener_manager> listener_manager_;
    std::shared_ptr<const option_cipher> option_cipher_;
    std::unique_ptr<hosted_projects> hosted_projects_;
    // The project command areas' view of the hosted projects and the autostart list.
    std::unique_ptr<project_host> project_command_host_;
};

// A clone of `parent` (same sinks and settings) named "parent>name".
std::shared_ptr<spdlog::logger> make_child_logger(const std::shared_ptr<spdlog::logger>& parent, std::string_view name);

// The parent directory as the server understands it: the last element and the run of separators
// before it removed, "\" counting as a separator too; a path with no separator after its root keeps
// only the root.
std::filesystem::path parent_directory(const std::filesystem::path& path);

}  // namespace lumo::kivo
