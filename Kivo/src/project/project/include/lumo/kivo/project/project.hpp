#pragma once

// A loaded project. It owns its I/O server for its whole life and is what project components subscribe items
// through. `load` reads the project's nine configuration files into their slots, checks the assets, and brings
// up the API manager, the I/O server with its sources and the simulation; components whose subsystems the server
// does not have yet keep their place in the sequence (and its log line) but stay empty.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <lumo/kivo/access/shared_access_config.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/config_saver/config_saver.hpp>
#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/io_server/item_subscription.hpp>
#include <lumo/kivo/plugin_host/certificate_view.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>
#include <lumo/kivo/project_files/alarm_config.hpp>
#include <lumo/kivo/project_files/initial_user_config.hpp>
#include <lumo/kivo/project_files/project_config.hpp>
#include <lumo/kivo/project_files/recipe_config.hpp>
#include <lumo/kivo/project_files/recorder_config.hpp>
#include <lumo/kivo/project_files/statement_config.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/kivo/records/records.hpp>

namespace lumo::iosdk::v2::cert {
class store;
}

namespace lumo::kivo {

class authentication_manager;
class sqlite_userdata_storage;
class command_registry;
class client_context;
class VarServer;
class simulation_environment;

// One configuration record with the mutex that every reader and writer holds while it works.
template <class T>
struct config_slot {
    mutable std::mutex mutex;
    T config;
};

// The observer of the data store's free capacity. Without a data store it is never registered and never called.
class pds_capacity_observer {
public:
    enum class event_type : std::int32_t { unset = 0, normal = 1, warning = 2, limit = 3 };
    virtual ~pds_capacity_observer() = default;
    virtual void on_capacity_changed(event_type previous, event_type current) = 0;
};

class Project final : public api::project_services, public std::enable_shared_from_this<Project> {
    struct private_tag {};

public:
    struct settings {
        std::string name;
        // Copied from the system configuration when the project is created.
        bool parallel_extension_connect = false;
        item_access_right_list default_item_access = item_access_right_list::parse("admin:7, all:7");
        std::chrono::milliseconds call_timeout = io_source::default_call_timeout;
        // The primary pool: the I/O server runs the items' update functions on a strand of it; the API manager
        // runs its commands and the configuration saver its timer there.
        boost::asio::any_io_executor update_executor{};

        // What a hosted project needs beyond its I/O server (a bare project leaves them empty).
        std::string id;                   // four characters; the logger is "P:" + id
        std::filesystem::path directory;  // the project folder; empty: no storage, no files
        std::string database_extension = "sqlite";
        std::string build_description;                                // what the simulation's "version" function shows
        const command_registry* commands = nullptr;                   // the makers of the project's command nodes
        lumo::iosdk::v2::cert::store* server_certificates = nullptr;  // parent of the project's certificate store
        // Plug-in loading: directory, paths handed to plug-ins, the key of protected options.
        std::filesystem::path plugin_directory;
        std::shared_ptr<const kivo::backend_paths> plugin_paths;
        std::shared_ptr<const option_cipher> cipher;
        std::chrono::milliseconds io_ready_timeout{10000};
        // The clients bound to this project (the application filters its client list).
        std::function<std::vector<std::shared_ptr<client_context>>(const Project&)> bound_clients;
    };

    // Builds the project and its I/O server; the server does not run its worker until `start`.
    static std::shared_ptr<Project> create(settings s, const manager_with_logger& logger,
                                           std::shared_ptr<records::record_sink> records,
                                           std::shared_ptr<shared_item_config> item_config,
                                           authentication_manager* auth_manager = nullptr);
    Project(private_tag, settings s, std::shared_ptr<shared_item_config> item_config,
            authentication_manager* auth_manager);
    ~Project() override;

    // --- what clients and the API see of the project
    const std::string& name() const override { return settings_.name; }
    bool in_initialization() const override { return initializing_.load(); }
    bool is_workspace() const override { return workspace_.load(); }
    std::shared_ptr<api::api_manager> api() const override;
    // The address ranges of the access configuration's trusted networks; none: no client is trusted.
    std::vector<lumo::utils::address_range> trusted_networks() const override;

    const std::string& id() const noexcept { return settings_.id; }
    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return log_.logger; }
    const std::shared_ptr<records::record_sink>& records() const noexcept { return records_; }
    // The storage of the project folder; throws std::logic_error for a project without one.
    project_storage& storage();

    item_access_right_list get_default_item_access() const;
    item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const;
    void set_default_item_access(item_access_right_list rights);
    // The rights of the project's access groups, as the access configuration defines them.
    void set_access_group_rights(std::map<std::string, item_access_right_list, std::less<>> groups);

    const std::shared_ptr<kivo::io_server>& io_server() const noexcept { return io_server_; }
    bool parallel_extension_connect() const noexcept { return settings_.parallel_extension_connect; }
    // The project's user data store; null before it is loaded and for a project without a folder.
    sqlite_userdata_storage* userdata() const noexcept { return userdata_.get(); }
    // The project's own manager once its realms are loaded; before that, the one it was created with.
    authentication_manager* auth_manager() const noexcept { return owned_auth_ ? owned_auth_.get() : auth_manager_; }
    const std::shared_ptr<shared_item_config>& item_config() const noexcept { return item_config_; }
    io_extension_loader* extension_loader() const noexcept { return extension_loader_.get(); }

    // --- configuration slots, in load order
    config_slot<kivo::project_config>& project_config_slot() noexcept { return project_slot_; }
    const shared_access_config& access_config() const noexcept { return access_slot_; }
    config_slot<kivo::alarm_config>& alarm_config_slot() noexcept { return alarm_slot_; }
    const std::shared_ptr<shared_extension_config>& extension_config() const noexcept { return extension_slot_; }
    config_slot<kivo::recipe_config>& recipe_config_slot() noexcept { return recipe_slot_; }
    config_slot<kivo::recorder_config>& recorder_config_slot() noexcept { return recorder_slot_; }
    config_slot<kivo::statement_config>& statement_config_slot() noexcept { return statement_slot_; }
    config_slot<kivo::initial_user_config>& initial_users_config() noexcept { return initial_users_slot_; }
    kivo::project_config get_project_config() const;

    item_subscription subscribe_item(std::string_view alias, std::shared_ptr<subscriber> s);
    std::vector<item_subscription> subscribe_items(
        std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries);

    // Marks configuration files for the debounced save (`config_file` bits; bit 8 is "extensions.json").
    void mark_config_dirty(std::uint32_t bits) noexcept;
    void mark_config_dirty(config_file file) noexcept { mark_config_dirty(static_cast<std::uint32_t>(file)); }
    // Takes the marks set so far (a project without storage keeps them here).
    std::uint32_t take_config_dirty() noexcept { return dirty_bits_.exchange(0); }
    // Writes the marked files now; the bits of files that could not be written.
    std::uint32_t save_dirty_configs() noexcept;
    // The JSON document of one configuration file, taken under its slot's mutex.
    lumo::json config_document(config_file file) const;

    // --- loading
    // Reads the nine configuration files; false after the first failure (logged).
    bool load_all_configs();
    // Brings the project up; throws on the first failure and leaves what it built for the destructor.
    void load(bool as_workspace);

    // Starts the I/O server's worker.
    void start();
    // Stops the worker and lets go of every source while the I/O server is still alive, so no plug-in thread
    // reaches the server after the project dropped it; then closes the API manager (off the pool) and stops the
    // simulation. Safe to call more than once.
    void stop();

    // The capacity observer, made by the data store step (none before).
    const std::shared_ptr<pds_capacity_observer>& capacity_observer() const noexcept { return capacity_observer_; }

private:
    class host_view;
    template <class Slot, class Reader, class Writer, class Default>
    void load_config(std::string_view name, std::string_view file, Slot& slot, Reader read, Writer write,
                     Default make_default);
    bool update_datasets();
    void load_api_acl();
    void start_io();
    void start_simulation();

    settings settings_;
    manager_with_logger log_;
    std::shared_ptr<records::record_sink> records_;
    std::optional<project_storage> storage_;
    std::shared_ptr<host_view> host_;
    std::shared_ptr<shared_item_config> item_config_;
    // Loads the enabled realms of "extensions.json" in list order; false at the first that fails.
    bool load_authentication_realms();

    authentication_manager* auth_manager_;
    // The project's user data ("userdata.sqlite" of its data area) and the manager of its realms.
    std::unique_ptr<sqlite_userdata_storage> userdata_;
    std::unique_ptr<authentication_manager> owned_auth_;
    std::atomic<bool> initializing_{false};
    std::atomic<bool> workspace_{false};

    config_slot<kivo::project_config> project_slot_;
    shared_access_config access_slot_;
    config_slot<kivo::alarm_config> alarm_slot_;
    std::shared_ptr<shared_extension_config> extension_slot_;
    config_slot<kivo::recipe_config> recipe_slot_;
    config_slot<kivo::recorder_config> recorder_slot_;
    config_slot<kivo::statement_config> statement_slot_;
    config_slot<kivo::initial_user_config> initial_users_slot_;

    mutable std::mutex access_mutex_;
    std::map<std::string, item_access_right_list, std::less<>> access_groups_;
    std::atomic<std::uint32_t> dirty_bits_{0};

    std::shared_ptr<pds_capacity_observer> capacity_observer_;
    std::unique_ptr<lumo::iosdk::v2::cert::store> certificates_;
    std::unique_ptr<lumo::iosdk::v2::cert::store> private_certificates_;
    std::shared_ptr<certificate_store_backend> certificate_backend_;
    std::shared_ptr<api::api_manager> api_;
    std::shared_ptr<kivo::io_server> io_server_;
    std::unique_ptr<io_extension_loader> extension_loader_;
    std::shared_ptr<simulation_environment> simulation_environment_;
    std::shared_ptr<sqlite3pp::database> simulation_database_;
    std::unique_ptr<config_saver> saver_;
    std::atomic<bool> stopped_{false};
};

}  // namespace lumo::kivo
