#include <lumo/kivo/app/kivo_app.hpp>

#include <lumo/kivo/admin_commands/admin_commands.hpp>
#include <lumo/kivo/admin_commands/session_commands.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/http_auth/logfile_provider.hpp>
#include <lumo/kivo/http_providers/root_provider.hpp>
#include <lumo/kivo/rate_limiter_commands/rate_limiter_commands.hpp>
#include <lumo/kivo/system_commands/info_commands.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>

#include "project_access_services.hpp"
#include "project_command_host.hpp"
#include "project_user_services.hpp"
#include "workspace_hosting.hpp"

#include <lumo/kivo/app/build_info.hpp>
#include <lumo/kivo/app/crash_handler.hpp>
#include <lumo/kivo/app/data_directory.hpp>
#include <lumo/kivo/app/hosted_projects.hpp>
#include <lumo/kivo/app/thread_pools.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/io_commands/client_io.hpp>
#include <lumo/kivo/io_commands/io_commands.hpp>
#include <lumo/kivo/io_extension_commands/io_extension_commands.hpp>
#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_commands/project_commands.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/kivo/realm_commands/realm_commands.hpp>
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/kivo/websocket/websocket_upgrader.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

namespace lumo::kivo {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::function<unsigned()> kivo_app::hardware_concurrency = [] { return std::thread::hardware_concurrency(); };

namespace {

std::string code_text(const std::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

fs::path parent_directory(const fs::path& path) {
    const std::string text = path.string();
    // The root: a leading run of separators.
    std::size_t root = 0;
    while (root < text.size() && is_separator(text[root])) ++root;
    std::size_t end = text.size();
    while (end > root && is_separator(text[end - 1])) --end;   // trailing separators belong to the last element
    while (end > root && !is_separator(text[end - 1])) --end;  // the last element
    while (end > root && is_separator(text[end - 1])) --end;   // the separators before it
    return fs::path(text.substr(0, std::max(end, root)));
}

// ---------------------------------------------------------------------------------------------------
// io_context_holder

io_context_holder::io_context_holder(std::function<void(int key)> on_key)
    : on_key_(std::move(on_key)), context_(), key_timer_(context_) {}

io_context_holder::~io_context_holder() = default;

void io_context_holder::run() {
    auto guard = asio::make_work_guard(context_.get_executor());
    try {
        context_.run();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code(), e.what());
    }
}

void io_context_holder::stop() { context_.stop(); }

asio::any_io_executor io_context_holder::executor() { return context_.get_executor(); }

void io_context_holder::arm_key_timer(std::chrono::nanoseconds interval) {
    key_timer_.expires_after(interval);
    key_timer_.async_wait([this, interval](const boost::system::error_code& ec) { poll_console_keys(ec, interval); });
}

void io_context_holder::poll_console_keys(const boost::system::error_code& error, std::chrono::nanoseconds interval) {
    if (error) return;
    if (!keyboard_) keyboard_.emplace(keyboard_fd_);
    const int key = keyboard_->poll_key();
    // Without a console (a service, input from /dev/null) there is nothing left to poll.
    if (key == console_keyboard::end_of_input) return;
    if (key >= 0) on_key_(key);
    arm_key_timer(interval);
}

// ---------------------------------------------------------------------------------------------------
// kivo_app: construction

kivo_app::kivo_app(system_config config, start_context context)
    : main_context_([this](int key) { on_console_key(key); }) {
    // Configuration location and the fixed paths.
    const fs::path location = config_origin(config);
    paths_.config_directory = location.empty() ? fs::path() : parent_directory(location);
    paths_.resources_directory = lumo::utils::module_path().parent_path() / "resources";
    paths_.kivodef_database = paths_.resources_directory / "kivodef.sqlite";
    paths_.userdef_database = paths_.resources_directory / "userdef.sqlite";
    paths_.tabledefs_database = paths_.resources_directory / "tabledefs.sqlite";
    paths_.hmidef_database = paths_.resources_directory / "hmidef.sqlite";
    paths_.plugin_directory = lumo::utils::module_path().parent_path() / "plugins";
    config_ = std::move(config);
    start_context_ = std::move(context);

    {
        std::lock_guard lock(config_mutex_);
        const fs::path origin = config_origin(config_);
        http_config_path_ = (origin.empty() ? fs::path() : parent_directory(origin)) / "httpd.json";
    }
    http_config_ = http_config_record{};

    auto* manager = lumo::log::manager();
    app_logger_ = lumo::log::clone_logger(manager ? manager->logger() : spdlog::default_logger(), "system");

    {
        std::lock_guard lock(config_mutex_);
        client_session_refresh_timeout_ = config_.client_session_refresh_timeout.count();
    }

    const std::uint32_t size = thread_pool_size();
    if (size > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) throw std::out_of_range("thread pool size");
    primary_pool_.emplace(size);
    pds_pool_.emplace(1);

    start_time_ = lumo::utils::now_ticks();

    name_pool_threads();
    app_logger_->debug("Primary thread pool is using {} threads.", thread_pool_size());

    // HTTP content settings: beside the configuration, else the installation's template. The MIME map
    // beside the settings is restored first when it is missing: one deleted file must not keep the server
    // down, and the data-directory set-up that would restore it runs only later.
    {
        std::error_code ec;
        const fs::path mime_types = http_config_path_.parent_path() / "mime.types";
        if (fs::exists(http_config_path_, ec) && !fs::exists(mime_types, ec)) {
            fs::copy_file(paths_.resources_directory / "mime.types", mime_types, fs::copy_options::none, ec);
            if (ec)
                app_logger_->error("Unable to create {}.\n  path(): {}\n  error_code(): {}:{}",
                                   "default webserver configuration", mime_types.string(), code_text(ec), ec.message());
        }
    }
    std::ifstream in(http_config_path_, std::ios::binary);
    if (!in) {
        http_config_path_ = paths_.resources_directory / "httpd.json";
        in.open(http_config_path_, std::ios::binary);
        if (!in) throw std::system_error(lumo::utils::last_error_code(), "open " + http_config_path_.string());
    }
    read_http_config(http_config_, in);
    http_content_policy_ = lumo::web::server::http::content_policy::build(http_config_, http_config_path_);

    system_config copy;
    {
        std::lock_guard lock(config_mutex_);
        copy = config_;
    }
    rate_limit_settings_ = make_rate_limits(copy);
}

kivo_app::~kivo_app() {
    try {
        // Listeners and sessions are pending work of the pool: they end before it is joined.
        stop_web_server();
        join_primary_pool();
    } catch (...) {}
    listener_manager_.reset();
    web_server_.reset();
    // Jobs still queued are dropped: the data store pool first, then the primary pool.
    pds_pool_.reset();
    primary_pool_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Worker pools

std::uint32_t kivo_app::thread_pool_size() const {
    const unsigned hw = hardware_concurrency ? hardware_concurrency() : std::thread::hardware_concurrency();
    std::lock_guard lock(config_mutex_);
    return primary_pool_size(hw, config_.thread_pool_concurrency, config_.limit_thread_pool);
}

asio::any_io_executor kivo_app::pool_executor() { return primary_pool_->get_executor(); }
asio::any_io_executor kivo_app::pds_executor() { return pds_pool_->get_executor(); }

void kivo_app::name_pool_threads() {
    const std::uint32_t n = thread_pool_size();
    // Every naming job waits at the latch until all have started, so each of the n threads runs exactly one.
    std::latch started(static_cast<std::ptrdiff_t>(n));
    std::atomic<std::uint32_t> remaining{n};
    for (std::uint32_t i = 0; i < n; ++i) {
        asio::post(*primary_pool_, [&] {
            lumo::utils::set_current_thread_name("pool worker");
            prepare_thread_for_crash_reports();
            started.arrive_and_wait();
            if (remaining.fetch_sub(1) == 1) remaining.notify_all();
        });
    }
    asio::post(*pds_pool_, [] {
        lumo::utils::set_current_thread_name("pds worker");
        prepare_thread_for_crash_reports();
    });
    for (std::uint32_t left = remaining.load(); left != 0; left = remaining.load()) remaining.wait(left);
}

void kivo_app::join_primary_pool() {
    if (!primary_pool_ || primary_pool_joined_) return;
    primary_pool_joined_ = true;
    primary_pool_->join();
}

// ---------------------------------------------------------------------------------------------------
// Paths and configuration

fs::path kivo_app::config_location() const {
    std::lock_guard lock(config_mutex_);
    return config_origin(config_);
}

fs::path kivo_app::projects_directory() const {
    std::lock_guard lock(config_mutex_);
    return config_.resolve_path(config_.paths.project_directory);
}

fs::path kivo_app::workspaces_directory() const { return projects_directory() / ".workspace"; }

fs::path kivo_app::user_database_path() const {
    std::lock_guard lock(config_mutex_);
    return config_.resolve_path(config_.paths.user_data_database);
}

bool kivo_app::upnp_discovery_enabled() const {
    std::lock_guard lock(config_mutex_);
    return config_.upnp_discovery;
}

system_config kivo_app::system_config_copy() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

fs::path kivo_app::http_config_path() const {
    std::lock_guard lock(http_config_mutex_);
    return http_config_path_;
}

lumo::web::server::http::content_policy kivo_app::content_policy() const {
    std::lock_guard lock(http_config_mutex_);
    return http_content_policy_;
}

void kivo_app::save_http_config() {
    const fs::path target = paths_.config_directory / "httpd.json";
    std::lock_guard lock(http_config_mutex_);
    lumo::kivo::save_http_config(http_config_, target);
    http_config_path_ = target;
}

// ---------------------------------------------------------------------------------------------------
// Audit keys

void kivo_app::load_audit_keys() {
    load_audit_encryption_key();
    load_audit_signing_key();
}

void kivo_app::load_audit_encryption_key() {
    key_bytes key = lumo::kivo::load_audit_encryption_key(audit_key_path(), *app_logger_);
    std::lock_guard lock(audit_key_mutex_);
    audit_key_.swap(key);  // the old key is wiped when `key` goes
}

void kivo_app::load_audit_signing_key() {
    lumo::openssl::pkey key = lumo::kivo::load_audit_signing_key(audit_signing_key_path(), *app_logger_);
    std::lock_guard lock(signing_key_mutex_);
    signing_key_ = std::move(key);
}

key_bytes kivo_app::audit_encryption_key() const {
    std::lock_guard lock(audit_key_mutex_);
    return audit_key_;
}

lumo::openssl::pkey kivo_app::audit_signing_key() const {
    std::lock_guard lock(signing_key_mutex_);
    return signing_key_ ? lumo::openssl::pkey::share(signing_key_.get()) : lumo::openssl::pkey();
}

void kivo_app::setup_data_directory() {
    const fs::path resources = lumo::utils::module_path().parent_path() / "resources";
    lumo::kivo::setup_data_directory(resources, paths_.config_directory, projects_directory(), *app_logger_);
}

void kivo_app::start_server() {
    // A peer that goes away while a response is written ends that connection, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    certificate_store_ = std::make_unique<lumo::iosdk::v2::cert::store>(
        paths_.config_directory / "certs", make_child_logger(app_logger_, "certs"), nullptr, true);
    web_server_ = std::make_unique<webserver>(pool_executor(), lumo::log::clone_logger(app_logger_, "webserver"),
                                              lumo::utils::module_path().parent_path());
    // The server's own pages: "/" leads to the web UI, "/.system/server.log" to the log file; the web files of
    // each loaded project are under its name.
    auto http_logger = lumo::log::clone_logger(app_logger_, "http");
    auto root = std::make_shared<kivo_http_root_provider>(
        paths_.resources_directory / "webui", content_policy(), http_logger, [this, http_logger] {
            logfile_provider::environment env{http_auth_scope::for_manager([this] { return authentication_.get(); }),
                                              std::nullopt,
                                              [this] {
                                                  std::lock_guard lock(config_mutex_);
                                                  return config_.reverse_proxies;
                                              },
                                              audit_records_, app_logger_};
            {
                std::lock_guard lock(config_mutex_);
                if (config_.log.file_path) env.log_file = config_.resolve_path(*config_.log.file_path);
            }
            return std::make_shared<logfile_provider>("server.log", std::move(env));
        });
    root->set_project_sites(std::make_shared<project_site_cache>(
        [this](std::string_view name) -> std::shared_ptr<void> { return find_project(name); },
        [](const std::shared_ptr<void>& owner) {
            auto& project = *std::static_pointer_cast<Project>(owner);
            return project_site{project.storage().resolve_asset_path("."), project.get_project_config().http};
        }));
    web_server_->set_root(std::move(root));
    // WebSocket clients of the server root talk to the server's API manager.
    auto websocket_logger = make_child_logger(app_logger_, "websocket");
    auto environment = std::make_shared<client_environment>();
    environment->remove_client = [this](const client_context* client) { remove_client(client); };
    environment->audit_records = audit_records_;
    environment->logger = websocket_logger;
    if (rate_limit_settings_) environment->message_limit = rate_limit_settings_->ws;
    environment->session_refresh_timeout = std::chrono::seconds(client_session_refresh_timeout_);
    environment->reverse_proxies = [this] {
        std::lock_guard lock(config_mutex_);
        return config_.reverse_proxies;
    };
    websocket_upgrader_ = std::make_shared<websocket_upgrader>(
        server_api_, std::move(websocket_logger),
        [this](const std::shared_ptr<client_context>& client) { add_client(client); },
        [this](std::string_view name) -> std::shared_ptr<client_project> { return find_project(name); },
        std::move(environment));
    web_server_->set_upgrade_handlers(websocket_upgrader_, websocket_upgrader_);
    listener_manager_ = std::make_unique<lumo::kivo::listener_manager>(
        lumo::log::clone_logger(app_logger_, "listeners"), config_, config_mutex_, *web_server_, *certificate_store_,
        audit_records_, rate_limit_settings_);
    open_userdata_storage();
}

void kivo_app::open_userdata_storage() {
    fs::path file = user_database_path();
    // Without a configuration file the placeholder stays unresolved: the working directory stands in for it.
    if (!file.empty() && file.begin()->native() == "%configpath%")
        file = fs::current_path() / file.lexically_relative("%configpath%");
    // The new store is open before an old one goes.
    auto store = std::make_unique<sqlite_userdata_storage>(file, lumo::log::clone_logger(app_logger_, "userdata"));
    userdata_storage_ = std::move(store);
}

void kivo_app::activate_listeners() {
    if (!listener_manager_) return;
    std::error_code kept;
    for (const listener_info& info : listener_manager_->list()) {
        if (!info.enabled) continue;
        std::error_code ec;
        try {
            listener_manager_->activate(info, rate_limit_settings_, nullptr, ec);
        } catch (...) {
            if (info.optional) continue;
            throw;
        }
        if (!ec) continue;
        app_logger_->warn("Failed to activate listener.\n  address(): {}\n  port(): {}\n  error_code(): {}:{}",
                          info.address.to_string(), info.port, code_text(ec), ec.message());
        if (info.optional) continue;
        kept = ec;
        break;
    }
    if (kept) throw std::system_error(kept);
}

void kivo_app::stop_web_server() {
    if (!web_server_) return;
    web_server_->stop_listeners();
    web_server_->close_sessions();
    if (websocket_upgrader_) websocket_upgrader_->close_sessions();
}

std::shared_ptr<spdlog::logger> make_child_logger(const std::shared_ptr<spdlog::logger>& parent,
                                                  std::string_view name) {
    return lumo::log::clone_logger(parent, lumo::log::child_logger_name(parent->name(), name));
}

manager_with_logger kivo_app::make_logger(std::string_view name, bool child) const {
    auto logger =
        child ? make_child_logger(app_logger_, name) : lumo::log::clone_logger(app_logger_, std::string(name));
    return {std::move(logger), server_data_store_};
}

// ---------------------------------------------------------------------------------------------------
// Clients

void kivo_app::add_client(std::shared_ptr<client_context> client) {
    // Destroyed after the lock, like removed clients: a client that ended before it was added holds the last
    // reference here, and its destructor calls `remove_client`.
    std::vector<std::shared_ptr<client_context>> ended;
    std::lock_guard lock(clients_mutex_);
    // Clients whose connection has ended leave the list here, so it stays as long as the connected ones.
    for (auto& c : client_list_)
        if (!c->get_connection().connected()) ended.push_back(std::move(c));
    std::erase(client_list_, nullptr);
    client_list_.push_back(std::move(client));
}

void kivo_app::remove_client(const client_context* client) {
    // Destroyed after the lock: the last reference ends the client, whose close calls back in here.
    std::vector<std::shared_ptr<client_context>> removed;
    std::lock_guard lock(clients_mutex_);
    for (auto it = client_list_.begin(); it != client_list_.end();) {
        if (it->get() == client) {
            removed.push_back(std::move(*it));
            it = client_list_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::shared_ptr<client_context>> kivo_app::clients() const {
    std::lock_guard lock(clients_mutex_);
    return client_list_;
}

std::size_t kivo_app::client_count() const {
    std::lock_guard lock(clients_mutex_);
    return client_list_.size();
}

// ---------------------------------------------------------------------------------------------------
// Main loop, status page, shutdown and restart

void kivo_app::main_loop() {
    main_context_.arm_key_timer(io_context_holder::key_poll_interval);
    main_context_.run();
}

void kivo_app::on_console_key(int key) {
    if (key == 'x')
        request_shutdown();
    else if (key == 'v')
        print_status();
}

void kivo_app::request_shutdown() {
    std::lock_guard lock(state_mutex_);
    if (shutdown_requested_.load()) return;
    app_logger_->trace("Kivo shutdown initiated...");
    shutdown_requested_.store(true);
    main_context_.stop();
}

void kivo_app::request_restart() {
    if (restart_requested_.load()) return;
    bool expected = false;
    if (restart_requested_.compare_exchange_strong(expected, true)) request_shutdown();
}

void kivo_app::print_status() {
    const std::int64_t seconds = start_time_.time_since_epoch().count() / 10000000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    const int year = std::max(utc.tm_year + 1900, 2026);
    app_logger_->info("Velmo Server V{} - Copyright (c) {} Velmo. All rights reserved.", build_string(), year);
    app_logger_->info("Started: {:%F %T}", utc);
    app_logger_->info("Current clients: {}", client_count());
    if (!is_release_branch(branch_name()))
        app_logger_->warn(
            "You are using a development version that may be untested and is not ready for productive use.\n"
            "If you downloaded this from the Velmo customer area please contact us.");
}

// ---------------------------------------------------------------------------------------------------
// The run

void kivo_app::apply_log_settings() {
    auto* manager = lumo::log::manager();
    if (!manager) return;
    std::lock_guard lock(config_mutex_);
    const log_settings settings = current_log_settings(config_);
    manager->set_console_level(static_cast<spdlog::level::level_enum>(settings.std_level));
    if (settings.file) {
        manager->set_max_file_size(settings.rotate_size.value_or(std::numeric_limits<std::uint64_t>::max()));
        manager->open_log_file(*settings.file);
        manager->set_file_level(static_cast<spdlog::level::level_enum>(settings.file_level));
    }
}

int kivo_app::update_projects(const std::vector<std::string>& names) {
    app_logger_->info("Updating {} and exiting afterwards...", names.size());
    std::size_t updated = 0, failed = 0;
    for (const auto& name : names) {
        app_logger_->info("Updating project {}...", name);
        try {
            const fs::path path = projects_directory() / name;
            // Project hosting brings the project's storage up to date; until it is part of the server no
            // project can be updated, and saying so beats pretending.
            if (!fs::is_directory(path))
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
            throw std::runtime_error("Project updates are not available in this build.");
        } catch (const std::system_error& e) {
            app_logger_->critical("Failed to update project {}.\n  error_code(): {}:{}\n  what(): {}", name,
                                  code_text(e.code()), e.code().message(), e.what());
            ++failed;
            continue;
        } catch (const std::exception& e) {
            app_logger_->critical("{}", e.what());
            ++failed;
            continue;
        }
        ++updated;
    }
    app_logger_->info("Done updating.\n  {} projects updated successfully.\n  {} projects failed to update", updated,
                      failed);
    return failed ? 1 : 0;
}

namespace {

// Runs one guarded start-up step: a failure is logged once at critical and ends the run.
template <class F>
bool run_step(spdlog::logger& log, const char* sentence, F&& step) {
    try {
        step();
        return true;
    } catch (const std::system_error& e) {
        log.critical("{}\n  error_code(): {}:{}\n  what(): {}", sentence, code_text(e.code()), e.code().message(),
                     e.what());
    } catch (const std::exception& e) {
        log.critical("{}\n  what(): {}", sentence, e.what());
    }
    return false;
}

}  // namespace

bool kivo_app::load_system_realms() {
    auto environment = std::make_shared<realm_environment>();
    environment->config_directory = paths_.config_directory;
    environment->resources_directory = paths_.resources_directory;
    environment->plugin_directory = paths_.plugin_directory;
    const server_version v = program_version();
    environment->version =
        iosdk::v2::io_version(static_cast<std::uint16_t>(v.major), static_cast<std::uint16_t>(v.minor),
                              static_cast<std::uint16_t>(v.patch), static_cast<std::uint16_t>(v.build));
    // The token key lies beside the configuration; without a configuration file, in the working directory.
    const fs::path key_directory = paths_.config_directory.empty() ? fs::current_path() : paths_.config_directory;
    authentication_ = std::make_unique<authentication_manager>(
        authentication_scope{make_child_logger(app_logger_, "auth"), audit_records_, key_directory,
                             userdata_storage_.get(), std::move(environment)});

    std::lock_guard lock(config_mutex_);
    app_logger_->trace("Loading system authentication realms...");
    for (const auto& realm : config_.authentication_realms) {
        if (!realm.enabled) continue;
        app_logger_->trace("Loading authentication realm \"{}\" ...", realm.name);
        std::error_code error;
        authentication_->load_realm(
            realm.name, realm.library_path, realm.display_name,
            realm.description ? std::optional<std::string_view>(*realm.description) : std::nullopt,
            read_config_store(realm.configuration.values), realm.priority, realm.can_create_initial_user, error);
        if (error) {
            app_logger_->critical(
                "Failed to load system authentication realm.\n  name(): {}\n  library_path(): {}\n  error_code(): "
                "{}:{}",
                realm.name, realm.library_path.string(), code_text(error), error.message());
            return false;
        }
    }
    app_logger_->debug("System authentication realms loaded.");
    return true;
}

void kivo_app::start_server_api() {
    build_info build;
    get_build_info(build);
    runtime_info_ = std::make_unique<kivo_runtime_info>();
    runtime_info_->version = {static_cast<std::int64_t>(build.version.major),
                              static_cast<std::int64_t>(build.version.minor),
                              static_cast<std::int64_t>(build.version.patch),
                              std::string(build.branch),
                              std::string(build.commit),
                              static_cast<std::int64_t>(build.timestamp),
                              build.pristine};
    command_registry_ = std::make_unique<command_registry>();
    kivoshell3::sys::register_info_commands(*command_registry_, *runtime_info_);
    hosted_projects::environment hosting;
    hosting.logger = app_logger_;
    hosting.audit = audit_records_;
    hosting.projects_directory = [this] { return projects_directory(); };
    hosting.clients = [this] { return clients(); };
    hosting.project_settings = [this] {
        Project::settings s;
        {
            std::lock_guard lock(config_mutex_);
            s.parallel_extension_connect = config_.project_settings.parallel_extension_connect;
            s.database_extension = config_.project_settings.database_extension;
        }
        s.update_executor = pool_executor();
        s.commands = command_registry_.get();
        s.server_certificates = certificate_store_.get();
        s.plugin_directory = paths_.plugin_directory;
        auto paths = std::make_shared<backend_paths>();
        paths->configuration_directory = paths_.config_directory;
        paths->resource_directory = paths_.resources_directory;
        paths->projects_directory = projects_directory();
        s.plugin_paths = std::move(paths);
        {
            std::lock_guard lock(state_mutex_);
            if (!option_cipher_)
                option_cipher_ =
                    std::make_shared<const option_cipher>(load_or_create_option_cipher(paths_.config_directory));
            s.cipher = option_cipher_;
        }
        s.build_description = build_string();
        return s;
    };
    hosted_projects_ = std::make_unique<hosted_projects>(std::move(hosting));
    project_command_host::environment commands_env;
    commands_env.projects = hosted_projects_.get();
    commands_env.projects_directory = [this] { return projects_directory(); };
    commands_env.config = &config_;
    commands_env.config_mutex = &config_mutex_;
    commands_env.version = fmt::format("{}.{}.{} ({}/{})", build.version.major, build.version.minor,
                                       build.version.patch, build.branch, build.commit);
    commands_env.audit = audit_records_;
    commands_env.workspace_of = [this](std::string_view app_name) {
        return workspace_hosting_ ? workspace_hosting_->manager().find_by_app_name(app_name).guid
                                  : lumo::iosdk::v2::guid();
    };
    project_command_host_ = std::make_unique<project_command_host>(std::move(commands_env));
    kivoshell3::register_project_commands(*command_registry_, *project_command_host_);
    // Every project service behind a project tree is a hosted Project.
    const auto project_of = [](api::project_services& services) {
        return static_cast<Project&>(services).shared_from_this();
    };
    register_io_commands(*command_registry_, project_of);
    // The authentication manager is made later, with the system realms: the commands ask for it per call.
    // A project's login and account commands use its own realms, records and user data.
    const auto project_user_services =
        [](api::project_services& services) -> std::shared_ptr<const user_command_services> {
        const std::weak_ptr<Project> project = static_cast<Project&>(services).weak_from_this();
        const auto held = project.lock();
        return std::make_shared<const user_command_services>(user_command_services{
            [project] {
                const auto p = project.lock();
                return p ? p->auth_manager() : nullptr;
            },
            held ? held->records() : nullptr,
            make_user_data_registry([project]() -> sqlite_userdata_storage* {
                const auto p = project.lock();
                return p ? p->userdata() : nullptr;
            }),
            {},
            [project]() -> std::shared_ptr<client_project> { return project.lock(); },
            [](client_context& client) { client_io::of(client)->refresh_subscription_access(); }});
    };
    kivoshell3::user::register_user_commands(*command_registry_,
                                             {[this] { return authentication_.get(); },
                                              audit_records_,
                                              make_user_data_registry([this] { return userdata_storage_.get(); }),
                                              project_user_services,
                                              {},
                                              {}});
    kivoshell3::user::register_project_user_commands(*command_registry_, project_users_of);
    register_item_commands(*command_registry_, project_of);
    register_io_extension_commands(*command_registry_, project_of);
    // A project's realms: its configured entries, its own manager and the installation's option protection.
    register_realm_commands(*command_registry_, [this](api::project_services& services) {
        const auto project = static_cast<Project&>(services).shared_from_this();
        const std::weak_ptr<Project> weak = project;
        realm_project p;
        p.config = project->extension_config();
        p.manager = [weak]() -> authentication_manager* {
            const auto held = weak.lock();
            return held ? held->auth_manager() : nullptr;
        };
        p.cipher = [this] {
            std::lock_guard lock(state_mutex_);
            if (!option_cipher_)
                option_cipher_ =
                    std::make_shared<const option_cipher>(load_or_create_option_cipher(paths_.config_directory));
            return option_cipher_;
        };
        p.mark_dirty = [weak] {
            if (const auto held = weak.lock()) held->mark_config_dirty(config_file::extensions);
        };
        return p;
    });
    workspace_hosting_.reset();
    workspace_hosting_ =
        std::make_unique<workspace_hosting>(*this, workspaces_directory(), app_logger_->clone("workspace"));
    workspace_hosting_->register_commands(*command_registry_);
    register_admin_commands(*command_registry_,
                            {[this] { return authentication_.get(); }, [this] { return userdata_storage_.get(); },
                             [this] { return audit_records_; }},
                            project_admin_scope);
    register_rate_limiter_commands(*command_registry_, {&config_mutex_, &config_, [this] { return audit_records_; }});
    register_session_commands(*command_registry_,
                              {[this] { return clients(); },
                               [this](api::project_services* project) -> std::shared_ptr<records::record_sink> {
                                   if (!project) return audit_records_;
                                   auto* p = dynamic_cast<Project*>(project);
                                   return p ? p->records() : nullptr;
                               },
                               [](api::project_services& project) -> std::vector<boost::asio::ip::address> {
                                   auto* p = dynamic_cast<Project*>(&project);
                                   return p ? p->get_project_config().local_addresses
                                            : std::vector<boost::asio::ip::address>{};
                               }});
    register_access_commands(*command_registry_, project_access_services([this]() -> const api::api_tree* {
        return server_api_ ? &server_api_->tree() : nullptr;
    }));
    // Routing by "target" reaches the loaded projects.
    server_api_ = std::make_shared<api::api_manager>(
        app_logger_->clone("api"), pool_executor(),
        [this](std::string_view name) -> std::shared_ptr<api::project_services> { return find_project(name); });
    build_server_command_tree(*command_registry_, *server_api_);
    apply_server_tree_access(*server_api_);
}

std::error_code kivo_app::load_project(std::string_view name, const fs::path& folder, bool as_workspace) {
    return hosted_projects_->load_project(name, folder, as_workspace);
}

std::error_code kivo_app::load_project_by_name(std::string_view name) {
    return hosted_projects_->load_project_by_name(name);
}

bool kivo_app::unload_project(std::string_view name) {
    return hosted_projects_ && hosted_projects_->unload_project(name);
}

void kivo_app::unload_all_projects() {
    if (hosted_projects_) hosted_projects_->unload_all_projects();
}

std::shared_ptr<Project> kivo_app::find_project(std::string_view name) const {
    return hosted_projects_ ? hosted_projects_->find_project(name) : nullptr;
}

std::vector<std::string> kivo_app::loaded_project_names() const {
    return hosted_projects_ ? hosted_projects_->loaded_project_names() : std::vector<std::string>{};
}

bool kivo_app::reserve_project_name(std::string_view name) { return hosted_projects_->reserve_project_name(name); }

void kivo_app::release_project_name(std::string_view name) { hosted_projects_->release_project_name(name); }

asio::awaitable<void> kivo_app::autostart_task(bool reset_system_users) {
    // Removing the system users on request needs the system realms' user commands, which the server does not
    // have yet; the flag is accepted and the check below sees the users as they are.
    (void)reset_system_users;
    if (authentication_) {
        std::shared_ptr<authentication_realm> realm;
        try {
            realm = co_await authentication_->find_initial_user_realm();
        } catch (const std::exception& e) {
            app_logger_->warn("Unable to check for system users; autostart projects are not loaded.\n  what(): {}",
                              e.what());
            co_return;
        }
        if (realm) {
            app_logger_->info("Skipping autostart projects because no system users were found.");
            app_logger_->warn("No system users exist. Create the initial user to use the server.");
            co_return;
        }
    }
    std::vector<system_config::autostart_entry_t> entries;
    {
        std::lock_guard lock(config_mutex_);
        entries = hosted_projects::collect_autostart_entries(config_);
    }
    const auto count = hosted_projects_->load_autostart_projects(entries);
    app_logger_->info("Loaded {} autostart projects.", count);
}

int kivo_app::run() {
    apply_log_settings();
    print_status();
    bool reset_admin_password = false;
    {
        std::lock_guard lock(config_mutex_);
        reset_admin_password = config_.reset_admin_password;
    }

    if (!run_step(*app_logger_, "Exception while creating data directories.", [&] { setup_data_directory(); }))
        return 1;

    std::vector<std::string> update_list;
    {
        std::lock_guard lock(config_mutex_);
        update_list = config_.update_projects;
    }
    if (!update_list.empty()) return update_projects(update_list);

    // Conversion of an older system configuration database: not part of this server yet.

    if (!run_step(*app_logger_, "Exception while bringing up audit log", [&] { load_audit_keys(); })) return 1;

    if (!run_step(*app_logger_, "Exception while setting up the server API.", [&] { start_server_api(); })) return 1;

    // Server-level services: the web server with its certificate store now; the data store and the other server
    // modules join start_server as their subsystems arrive. The system authentication realms and the migration of an
    // older user database follow it, each guarded.
    if (!run_step(*app_logger_, "Exception while attempting to initialize system modules.", [&] { start_server(); }))
        return 1;
    bool realms_loaded = false;
    if (!run_step(*app_logger_, "Exception while loading system authentication realms.",
                  [&] { realms_loaded = load_system_realms(); }) ||
        !realms_loaded)
        return 1;

    if (!upnp_discovery_enabled()) app_logger_->info("UPnP discovery has been disabled.");

    try {
        activate_listeners();
    } catch (const boost::system::system_error& e) {
        app_logger_->critical("Failed to start webserver.\n  error_code(): {}:{}", code_text(e.code()),
                              e.code().message());
        return 1;
    } catch (const std::system_error& e) {
        app_logger_->critical("Failed to start webserver.\n  error_code(): {}:{}\n  what(): {}", code_text(e.code()),
                              e.code().message(), e.what());
        return 1;
    } catch (const std::exception& e) {
        app_logger_->critical("Failed to start webserver.\n  what(): {}", e.what());
        return 1;
    }

    asio::co_spawn(main_context_.executor(), autostart_task(reset_admin_password), asio::detached);

    app_logger_->debug("Velmo Server {} initialization completed.", build_string());
    app_logger_->debug("Entering main loop...");
    main_loop();
    app_logger_->debug("Main loop terminated.");

    // Shutdown sequence. Its later steps arrive with their subsystems, in this order: stop the SSDP
    // servers, stop the web server's listeners and close its sessions, close every client's connection,
    // unload every project, and drain the server's API manager before the pool is joined.
    request_shutdown();
    stop_web_server();
    // Projects go before the pool: each drains its own API manager (off the pool) and writes its last
    // configuration changes.
    unload_all_projects();
    {
        // Closing each client unregisters it; they are destroyed outside the lock.
        std::vector<std::shared_ptr<client_context>> clients;
        {
            std::lock_guard lock(clients_mutex_);
            clients.swap(client_list_);
        }
        for (const auto& client : clients) client->get_connection().close();
    }
    // The API manager drains here, off the pool: its running commands need pool threads to end.
    if (server_api_) server_api_->shutdown();
    app_logger_->trace("Waiting for workers to finish...");
    join_primary_pool();
    app_logger_->debug("Worker threads terminated.");
    // The audit record "kivo"/"shutdown" goes to the audit data store here once that store exists.
    app_logger_->debug("Shutdown completed.");
    return restart_requested_.load() ? 2 : 0;
}

}  // namespace lumo::kivo
