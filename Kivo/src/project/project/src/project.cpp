#include <lumo/kivo/project/project.hpp>

#include <lumo/kivo/access/access_manager.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>

#include <lumo/kivo/access/dataset_updater_acl.hpp>
#include <lumo/kivo/access/default_access.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/certificates/store.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/config_report/config_report.hpp>
#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/kivo/project/certificate_backend.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/asset_manifest.hpp>
#include <lumo/kivo/simulation/var_server.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>

namespace lumo::kivo {

namespace fs = std::filesystem;

// The view of the project that its I/O server holds: the server sits below the project and reaches it only
// through this interface.
class Project::host_view final : public io_server_host {
public:
    explicit host_view(const Project& project) : project_(project) {}
    std::string name() const override { return project_.name(); }
    item_access_right_list get_default_item_access() const override { return project_.get_default_item_access(); }
    item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const override {
        return project_.get_group_rights(group, error);
    }

private:
    const Project& project_;
};

namespace {

std::shared_ptr<spdlog::logger> child_logger(const std::shared_ptr<spdlog::logger>& parent, std::string_view name) {
    if (!parent) return spdlog::default_logger();
    return lumo::log::clone_logger(parent, lumo::log::child_logger_name(parent->name(), name));
}

// The observer of the data store's capacity. The store it watches is not part of the server yet, so nothing
// registers it and it is never called; it only logs the change it would act on.
class project_pds_observer final : public pds_capacity_observer {
public:
    explicit project_pds_observer(std::weak_ptr<Project> project) : project_(std::move(project)) {}
    void on_capacity_changed(event_type, event_type current) override {
        const auto project = project_.lock();
        if (!project) return;
        switch (current) {
            case event_type::normal:
                project->logger()->info("Data store capacity is normal.");
                break;
            case event_type::warning:
                project->logger()->warn("Data store capacity is low.");
                break;
            case event_type::limit:
                project->logger()->error("Data store capacity limit reached.");
                break;
            case event_type::unset:
                break;
        }
    }

private:
    std::weak_ptr<Project> project_;
};

}  // namespace

std::shared_ptr<Project> Project::create(settings s, const manager_with_logger& logger,
                                         std::shared_ptr<records::record_sink> records,
                                         std::shared_ptr<shared_item_config> item_config,
                                         authentication_manager* auth_manager) {
    auto project = std::make_shared<Project>(private_tag{}, std::move(s), std::move(item_config), auth_manager);
    project->log_ = logger;
    if (!project->log_.logger) project->log_.logger = spdlog::default_logger();
    project->records_ = records;
    if (!project->settings_.directory.empty())
        project->storage_.emplace(project->settings_.directory, project->log_.logger);
    project->host_ = std::make_shared<host_view>(*project);
    io_server::options opts;
    opts.parallel_extension_connect = project->settings_.parallel_extension_connect;
    opts.call_timeout = project->settings_.call_timeout;
    opts.update_executor = project->settings_.update_executor;
    // The I/O server's view of its host lives exactly as long as the project.
    const std::shared_ptr<const io_server_host> host(project, project->host_.get());
    project->io_server_ = std::make_shared<kivo::io_server>(std::weak_ptr<const io_server_host>(host), project->log_,
                                                            std::move(records), project->item_config_, opts);
    return project;
}

Project::Project(private_tag, settings s, std::shared_ptr<shared_item_config> item_config,
                 authentication_manager* auth_manager)
    : settings_(std::move(s)),
      item_config_(std::move(item_config)),
      auth_manager_(auth_manager),
      access_slot_(std::make_shared<shared_access_config_data>()),
      extension_slot_(std::make_shared<shared_extension_config>()) {
    if (!item_config_) item_config_ = std::make_shared<shared_item_config>();
    access_slot_->config = make_default_access_config();
}

Project::~Project() {
    stop();
    extension_loader_.reset();
    // The realms go before the user data they write to.
    owned_auth_.reset();
    userdata_.reset();
    // The last marks reach the disk before the records go away.
    saver_.reset();
    if (storage_ && dirty_bits_.load() != 0) save_dirty_configs();
}

std::shared_ptr<api::api_manager> Project::api() const { return std::atomic_load(&api_); }

std::vector<lumo::utils::address_range> Project::trusted_networks() const {
    std::lock_guard lock(access_slot_->mutex);
    return to_address_ranges(access_slot_->config.trusted_networks);
}

project_storage& Project::storage() {
    if (!storage_) throw std::logic_error("project without storage");
    return *storage_;
}

item_access_right_list Project::get_default_item_access() const {
    std::lock_guard lock(access_mutex_);
    return settings_.default_item_access;
}

void Project::set_default_item_access(item_access_right_list rights) {
    std::lock_guard lock(access_mutex_);
    settings_.default_item_access = std::move(rights);
}

item_access_right_list Project::get_group_rights(std::string_view group, std::error_code& error) const {
    std::lock_guard lock(access_mutex_);
    const auto it = access_groups_.find(group);
    if (it == access_groups_.end()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return it->second;
}

void Project::set_access_group_rights(std::map<std::string, item_access_right_list, std::less<>> groups) {
    std::lock_guard lock(access_mutex_);
    access_groups_ = std::move(groups);
}

kivo::project_config Project::get_project_config() const {
    std::lock_guard lock(project_slot_.mutex);
    return project_slot_.config;
}

item_subscription Project::subscribe_item(std::string_view alias, std::shared_ptr<subscriber> s) {
    io_server_->add_subscriber(alias, s);
    return item_subscription(io_server_, std::string(alias), std::move(s));
}

std::vector<item_subscription> Project::subscribe_items(
    std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries) {
    io_server_->queue_subscriptions(entries);
    std::vector<item_subscription> handles;
    handles.reserve(entries.size());
    for (auto& [alias, s] : entries) handles.emplace_back(io_server_, std::move(alias), std::move(s));
    return handles;
}

// --- configuration files

void Project::mark_config_dirty(std::uint32_t bits) noexcept {
    if (!saver_) {
        dirty_bits_.fetch_or(bits);
        return;
    }
    for (const auto file : all_config_files)
        if (bits & static_cast<std::uint32_t>(file)) saver_->mark_dirty(file);
}

lumo::json Project::config_document(config_file file) const {
    lumo::json document;
    switch (file) {
        case config_file::project: {
            std::lock_guard lock(project_slot_.mutex);
            versioned_config_storage<project_config_tag, 1>::to_json(project_slot_.config, document);
            break;
        }
        case config_file::access: {
            std::lock_guard lock(access_slot_->mutex);
            versioned_config_storage<access_config_tag, 0>::to_json(access_slot_->config, document);
            break;
        }
        case config_file::alarms: {
            std::lock_guard lock(alarm_slot_.mutex);
            versioned_config_storage<alarm_config_tag, 0>::to_json(alarm_slot_.config, document);
            break;
        }
        case config_file::extensions: {
            std::lock_guard lock(extension_slot_->mutex);
            versioned_config_storage<extension_config_tag, 0>::to_json(extension_slot_->config, document);
            break;
        }
        case config_file::items: {
            std::lock_guard lock(item_config_->mutex);
            document = kivo::item_config::to_json(item_config_->config);
            break;
        }
        case config_file::recipes: {
            std::lock_guard lock(recipe_slot_.mutex);
            document = kivo::recipe_config::to_json(recipe_slot_.config);
            break;
        }
        case config_file::recorders: {
            std::lock_guard lock(recorder_slot_.mutex);
            document = kivo::recorder_config::to_json(recorder_slot_.config);
            break;
        }
        case config_file::statements: {
            std::lock_guard lock(statement_slot_.mutex);
            document = kivo::statement_config::to_json(statement_slot_.config);
            break;
        }
        case config_file::initial_users: {
            std::lock_guard lock(initial_users_slot_.mutex);
            document = kivo::initial_user_config::to_json(initial_users_slot_.config);
            break;
        }
    }
    return document;
}

std::uint32_t Project::save_dirty_configs() noexcept {
    if (saver_) return saver_->save_dirty();
    if (!storage_) return 0;
    std::uint32_t failed = 0;
    const auto bits = dirty_bits_.exchange(0);
    for (const auto file : all_config_files) {
        if (!(bits & static_cast<std::uint32_t>(file))) continue;
        try {
            storage_->write_config_file(config_file_stem(file), config_document(file));
        } catch (const std::exception& e) {
            failed |= static_cast<std::uint32_t>(file);
            log_.logger->error("Failed to save project configuration file.\n  file(): {}\n  what(): {}",
                               config_file_stem(file), e.what());
        }
    }
    dirty_bits_.fetch_or(failed);
    return failed;
}

template <class Slot, class Reader, class Writer, class Default>
void Project::load_config(std::string_view name, std::string_view file, Slot& slot, Reader read, Writer write,
                          Default make_default) {
    const auto& log = log_.logger;
    log->trace("Loading {} configuration...", name);
    try {
        auto document = storage_->read_config_file(file);
        if (!document.is_null()) {
            auto record = read(document);
            std::lock_guard lock(slot.mutex);
            slot.config = std::move(record);
        } else {
            log->trace("Configuration file does not exist. Creating empty one.");
            std::lock_guard lock(slot.mutex);
            slot.config = make_default();
            storage_->write_config_file(file, write(slot.config));
        }
    } catch (const std::system_error& e) {
        log->error("Failed to load {} configuration.\n  error_code(): {}:{}\n  what(): {}", name,
                   fmt::format("{}:{}", e.code().category().name(), e.code().value()), e.code().message(), e.what());
        throw;
    } catch (const std::exception& e) {
        log->error("Failed to load {} configuration.\n  what(): {}", name, e.what());
        throw;
    }
}

bool Project::load_all_configs() {
    if (!storage_) return false;
    auto writer = [](auto write) { return write; };
    try {
        load_config(
            "main project", "project", project_slot_,
            [](const lumo::json& j) { return versioned_config_storage<project_config_tag, 1>::from_json(j); },
            writer([](const kivo::project_config& r) {
                lumo::json j;
                versioned_config_storage<project_config_tag, 1>::to_json(r, j);
                return j;
            }),
            [] { return kivo::project_config{}; });
        load_config(
            "access", "access", *access_slot_,
            [](const lumo::json& j) { return versioned_config_storage<access_config_tag, 0>::from_json(j); },
            [](const kivo::access_config& r) {
                lumo::json j;
                versioned_config_storage<access_config_tag, 0>::to_json(r, j);
                return j;
            },
            [] { return make_default_access_config(); });
        load_config(
            "alarm", "alarms", alarm_slot_,
            [](const lumo::json& j) { return versioned_config_storage<alarm_config_tag, 0>::from_json(j); },
            [](const kivo::alarm_config& r) {
                lumo::json j;
                versioned_config_storage<alarm_config_tag, 0>::to_json(r, j);
                return j;
            },
            [] { return kivo::alarm_config{}; });
        load_config(
            "i/o extensions", "extensions", *extension_slot_,
            [](const lumo::json& j) { return versioned_config_storage<extension_config_tag, 0>::from_json(j); },
            [](const kivo::extension_config& r) {
                lumo::json j;
                versioned_config_storage<extension_config_tag, 0>::to_json(r, j);
                return j;
            },
            [] { return kivo::extension_config{}; });
        load_config(
            "item", "items", *item_config_, [](const lumo::json& j) { return kivo::item_config::from_json(j); },
            [](const kivo::item_config& r) { return kivo::item_config::to_json(r); },
            [] { return kivo::item_config{}; });
        load_config(
            "recipe", "recipes", recipe_slot_, [](const lumo::json& j) { return kivo::recipe_config::from_json(j); },
            [](const kivo::recipe_config& r) { return kivo::recipe_config::to_json(r); },
            [] { return kivo::recipe_config{}; });
        load_config(
            "recorder", "recorders", recorder_slot_,
            [](const lumo::json& j) { return kivo::recorder_config::from_json(j); },
            [](const kivo::recorder_config& r) { return kivo::recorder_config::to_json(r); },
            [] { return kivo::recorder_config{}; });
        load_config(
            "prepared statement", "statements", statement_slot_,
            [](const lumo::json& j) { return kivo::statement_config::from_json(j); },
            [](const kivo::statement_config& r) { return kivo::statement_config::to_json(r); },
            [] { return kivo::statement_config{}; });
        load_config(
            "initial_users", "initial_users", initial_users_slot_,
            [](const lumo::json& j) { return kivo::initial_user_config::from_json(j); },
            [](const kivo::initial_user_config& r) { return kivo::initial_user_config::to_json(r); },
            [] { return kivo::initial_user_config{}; });
    } catch (const std::exception&) {
        log_.logger->error("Unable to load project configuration file.\n{}",
                           nested_exception_report{std::current_exception()});
        return false;
    }
    return true;
}

// --- loading

bool Project::update_datasets() {
    dataset_upgrader upgrader(child_logger(log_.logger, "dataset"));
    upgrader.add("acl", std::make_unique<dataset_updater_acl>(*access_slot_));
    if (!upgrader.run()) return false;
    std::lock_guard lock(access_slot_->mutex);
    lumo::json document;
    versioned_config_storage<access_config_tag, 0>::to_json(access_slot_->config, document);
    storage_->write_config_file("access", document);
    return true;
}

void Project::load_api_acl() {
    const auto manager = api();
    if (!manager) return;
    std::lock_guard lock(access_slot_->mutex);
    for (const auto& [path, entry] : access_slot_->config.api_acl.root) {
        const std::string path_text(path);
        const api::command_path command(path_text);
        std::error_code error;
        const auto node = manager->tree().resolve(command.segments(), error);
        if (error) {
            log_.logger->warn("Unable to load ACL for API node.\n  node(): {}\n  what(): {}:{}", path_text,
                              fmt::format("{}:{}", error.category().name(), error.value()), error.message());
            continue;
        }
        if (!node) {
            log_.logger->warn("Unable to load ACL for API node.\n  node(): {}", path_text);
            continue;
        }
        std::lock_guard node_lock(node->access_mutex);
        node->default_access = entry.default_;
        for (const auto& [group, value] : entry.groups)
            node->access_map.insert_or_assign(api::node::key_type(std::string(group)), value);
    }
}

void Project::start_io() {
    io_extension_loader::settings s;
    if (!settings_.plugin_directory.empty()) s.plugin_directory = settings_.plugin_directory;
    if (settings_.plugin_paths) {
        auto paths = std::make_shared<backend_paths>(*settings_.plugin_paths);
        paths->project_data_directory = storage_->data_path();
        s.paths = std::move(paths);
    } else {
        auto paths = std::make_shared<backend_paths>();
        paths->project_data_directory = storage_->data_path();
        s.paths = std::move(paths);
    }
    s.cipher = settings_.cipher;
    s.ready_timeout = settings_.io_ready_timeout;
    std::weak_ptr<Project> weak = weak_from_this();
    s.mark_config_dirty = [weak](unsigned bits) {
        if (const auto self = weak.lock()) self->mark_config_dirty(static_cast<std::uint32_t>(bits));
    };
    s.simulation = [this]() -> io_source::extension_ptr {
        if (!simulation_environment_)
            simulation_environment_ =
                std::make_shared<simulation_environment>(settings_.name, log_, settings_.build_description);
        if (!simulation_database_) {
            const auto file = storage_->data_path() / "simulation.persist";
            fs::create_directories(file.parent_path());
            simulation_database_ = std::make_shared<sqlite3pp::database>(
                sqlite3pp::database::open(file, sqlite3pp::database::read_write_flags));
            dataset_upgrader upgrader(child_logger(log_.logger, "dataset"));
            upgrader.add("simulation.persist",
                         std::make_unique<dataset_updater_simulation_storage>(*simulation_database_));
            if (!upgrader.run()) throw std::runtime_error("unable to update simulation database");
        }
        return iosdk::v2::interfaces::object_ptr<VarServer>::adopt(
            new VarServer(simulation_environment_, simulation_database_));
    };
    if (certificate_backend_) {
        const auto backend = certificate_backend_;
        s.certificate_view =
            [backend](
                const iosdk::v2::guid& instance, const iosdk::v2::guid& plugin,
                std::shared_ptr<spdlog::logger> logger) -> std::unique_ptr<iosdk::v2::interfaces::certificate_store> {
            return std::make_unique<io_backend_context_certificate_store>(backend, std::move(logger), instance, plugin);
        };
    }
    extension_loader_ = std::make_unique<io_extension_loader>(io_server_, extension_slot_, std::move(s));
}

void Project::start_simulation() {
    // Every "internal:simulation" source shares one extension; find it among the running sources.
    iosdk::v2::interfaces::object_ptr<VarServer> simulation;
    for (const auto& source : io_server_->list_sources()) {
        if (!extension_loader_->is_simulation_source(source)) continue;
        if (auto* server = dynamic_cast<VarServer*>(source->extension().get())) {
            simulation = iosdk::v2::interfaces::object_ptr<VarServer>::share(server);
            break;
        }
    }
    if (!simulation) return;
    {
        std::lock_guard lock(item_config_->mutex);
        std::error_code ec;
        // Variables that fail are logged by the simulation and skipped; stored values of persistent ones are
        // taken over as each variable is created.
        simulation->create_variables(item_config_->config, ec);
    }
    simulation->notify_items_changed();
}

void Project::load(bool as_workspace) {
    workspace_.store(as_workspace);
    const auto& log = log_.logger;
    if (!storage_) throw std::logic_error("project without storage");

    // 1. Configuration files.
    if (!load_all_configs()) throw std::runtime_error("Unable to load project configuration.");
    {
        const auto config = get_project_config();
        set_default_item_access(config.defaults.item_access_rights);
        std::map<std::string, item_access_right_list, std::less<>> groups;
        {
            std::lock_guard lock(access_slot_->mutex);
            for (const auto& group : access_slot_->config.access_groups)
                groups.insert_or_assign(group.name, group.access_rights);
        }
        set_access_group_rights(std::move(groups));
    }
    if (settings_.update_executor)
        saver_ = std::make_unique<config_saver>(
            make_steady_save_timer(settings_.update_executor),
            write_config_files_to(*storage_, [this](config_file file) { return config_document(file); }), log);
    if (const auto early = dirty_bits_.exchange(0)) mark_config_dirty(early);

    // 2. Assets.
    if (as_workspace) {
        log->debug("Project is loaded as a workspace. Skipping asset integrity verification.");
    } else {
        log->trace("Verifying asset integrity...");
        if (!verify_asset_integrity(*storage_, *log).empty())
            throw std::system_error(make_error_code(project_errc::integrity_checks));
    }

    // 3. Secure data storage: its folder and the capacity observer. The data store itself is not part of the
    // server yet.
    {
        const auto directory = storage_->data_private_path();
        std::error_code ec;
        const bool present = fs::exists(directory, ec);
        if (ec) throw fs::filesystem_error("exists", directory, ec);
        if (!present && !fs::create_directories(directory, ec) && ec)
            throw fs::filesystem_error("create_directories", directory, ec);
        capacity_observer_ = std::make_shared<project_pds_observer>(weak_from_this());
        log->trace("Initializing HMI secure data storage...");
    }

    // 4. Datasets.
    log->trace("Updating datasets...");
    if (!update_datasets()) throw std::system_error(make_error_code(project_errc::dataset_upgrade));

    // 5. Access manager.
    log->trace("Initializing Access Manager...");

    // 6. Certificate stores.
    log->trace("Initializing Certificate Store...");
    certificates_ = std::make_unique<lumo::iosdk::v2::cert::store>(
        storage_->resolve_data_path("certs"), child_logger(log, "certs"), settings_.server_certificates, false);
    private_certificates_ = std::make_unique<lumo::iosdk::v2::cert::store>(
        storage_->resolve_data_private_path("certs"), child_logger(log, "priv-certs"), certificates_.get(), true);
    certificate_backend_ = make_certificate_backend(*certificates_);

    // 7. API.
    log->trace("Setting up API for project...");
    {
        auto manager =
            std::make_shared<api::api_manager>(child_logger(log, "api"), settings_.update_executor,
                                               std::static_pointer_cast<api::project_services>(shared_from_this()));
        if (settings_.commands) build_project_command_tree(*settings_.commands, *this, *manager);
        std::atomic_store(&api_, std::move(manager));
    }

    // 8 to 12: user data, the project's authentication, structures and the item manager.
    log->trace("Initializing Userdata Storage...");
    if (storage_)
        userdata_ = std::make_unique<sqlite_userdata_storage>(storage_->resolve_data_path("userdata.sqlite"),
                                                              child_logger(log, "userdata"));
    log->trace("Initializing Authentication Manager...");
    if (storage_) {
        auto environment = std::make_shared<realm_environment>();
        if (settings_.plugin_paths) {
            environment->config_directory = settings_.plugin_paths->configuration_directory;
            environment->resources_directory = settings_.plugin_paths->resource_directory;
            environment->projects_directory = settings_.plugin_paths->projects_directory;
            environment->version = settings_.plugin_paths->server_version;
        }
        environment->plugin_directory = settings_.plugin_directory;
        environment->project_data_directory = storage_->data_private_path();
        owned_auth_ = std::make_unique<authentication_manager>(
            authentication_scope{child_logger(log, "auth"), records_, storage_->data_private_path(), userdata_.get(),
                                 std::move(environment)});
    }
    if (!load_authentication_realms()) throw std::system_error(make_error_code(project_errc::authentication_realm));
    log->trace("Initializing Structure Store...");
    log->trace("Initializing Item Manager...");

    // 13 to 15: the I/O server, its sources and the simulation.
    log->trace("Initializing I/O subsystem...");
    start_io();
    log->trace("Bringing up I/O subsystem...");
    {
        std::error_code ec;
        extension_loader_->load_all_io_sources(ec);
    }
    log->trace("Initializing Simulation subsystem...");
    start_simulation();

    // 16 to 24: comments, alarms, events, trends, recorders, queries and recipes.
    log->trace("Initializing HMI comment subsystem...");
    log->trace("Preparing alarms...");
    log->trace("Initializing Event subsystem...");
    log->trace("Initializing Event Alarm Manager...");
    log->trace("Initializing Trend subsystem...");
    log->trace("Initializing Recorder subsystem...");
    log->trace("Initializing Query Manager...");
    log->trace("Initializing Recipe Manager...");

    // 25. Access control.
    log->trace("Setting up access control...");
    if (trusted_networks().empty())
        log->warn("No trusted networks are configured: no client of this project is trusted.");
    load_api_acl();

    // 26. Workers.
    log->trace("Starting workers...");
    io_server_->start_worker();
}

bool Project::load_authentication_realms() {
    std::vector<authentication_realm_config> realms;
    {
        std::lock_guard lock(extension_slot_->mutex);
        realms = extension_slot_->config.authentication_realms;
    }
    const auto& log = log_.logger;
    log->trace("Loading authentication realms...");
    for (const auto& realm : realms) {
        if (!realm.enabled || !owned_auth_) continue;
        log->trace("Loading authentication realm \"{}\" ...", realm.name);
        std::error_code error;
        // Protected options are stored obfuscated; the realm gets them plain, as its template names them.
        auto options = read_config_store(realm.configuration.values);
        if (settings_.cipher) {
            std::error_code probe_error;
            if (const auto probe = owned_auth_->load_realm_library(realm.library_path, probe_error))
                deobfuscate_config(options, probe->extension()->configuration_template(), *settings_.cipher);
        }
        owned_auth_->load_realm(realm.name, realm.library_path, realm.display_name,
                                realm.description ? std::optional<std::string_view>(*realm.description) : std::nullopt,
                                options, realm.priority, realm.can_create_initial_user, error);
        if (error) {
            log->error(
                "Failed to initialize authentication realm.\n  name(): {}\n  library_path(): {}\n  error_code(): {}:{}",
                realm.name, realm.library_path.string(),
                std::string(error.category().name()) + ":" + std::to_string(error.value()), error.message());
            return false;
        }
    }
    log->debug("Authentication realms loaded.");
    return true;
}

void Project::start() { io_server_->start_worker(); }

void Project::stop() {
    if (stopped_.exchange(true)) return;
    if (io_server_) {
        io_server_->stop_worker();
        io_server_->remove_all_sources();
    }
    // Blocks until the running commands have ended; the caller is not on the pool.
    if (const auto manager = api()) manager->shutdown();
}

}  // namespace lumo::kivo
