#include <lumo/kivo/app/hosted_projects.hpp>

#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/project_name.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/kivo/simulation/functions.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace lumo::kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view id_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

std::string code_text(const std::error_code& code) {
    return fmt::format("{}:{}", code.category().name(), code.value());
}

void write_audit(const std::shared_ptr<records::record_sink>& sink, std::string sub_type, lumo::json data) {
    if (!sink) return;
    records::create_log_record(sink, records::severity::info, "project", std::move(sub_type), nullptr, std::move(data));
}

lumo::json load_record(std::string_view name, const fs::path& folder) {
    lumo::json data = lumo::json::object();
    data["projectName"] = std::string(name);
    data["path"] = folder.string();
    return data;
}

// The layout of the current generation, made when the folder is empty; older layouts need a migration that the
// server does not have.
void update_project_storage(const fs::path& folder) {
    project_storage storage(folder);
    const int layout = storage.detect_layout_version();
    if (layout == static_cast<int>(storage_layout_version::v3)) return;
    if (layout == static_cast<int>(storage_layout_version::blank)) {
        storage.create_layout();
        return;
    }
    throw std::runtime_error("BUG: Migration from current layout not implemented.");
}

}  // namespace

std::string project_event_frame(client_notification_type type, std::string_view project_name) {
    lumo::json frame = lumo::json::object();
    frame["cmd"] = "kivo.event";
    lumo::json data = lumo::json::object();
    data["type"] = type == client_notification_type::project_load ? "project_load" : "project_unload";
    data["source"] = "internal";
    lumo::json detail = lumo::json::object();
    detail["project_name"] = std::string(project_name);
    data["detail"] = std::move(detail);
    frame["data"] = std::move(data);
    return frame.dump();
}

hosted_projects::hosted_projects(environment env) : env_(std::move(env)) {
    if (!env_.logger) env_.logger = spdlog::default_logger();
}

hosted_projects::~hosted_projects() = default;

// --- the projects map

bool hosted_projects::reserve_project_name(std::string_view name) {
    std::lock_guard lock(projects_mutex_);
    return project_map_.try_emplace(std::string(name), nullptr).second;
}

void hosted_projects::release_project_name(std::string_view name) {
    std::lock_guard lock(projects_mutex_);
    const auto it = project_map_.find(name);
    if (it != project_map_.end() && !it->second) project_map_.erase(it);
}

void hosted_projects::register_project(std::string_view name, std::shared_ptr<Project> project) {
    std::lock_guard lock(projects_mutex_);
    project_map_.insert_or_assign(std::string(name), std::move(project));
}

void hosted_projects::erase_project_entry(std::string_view name) {
    std::lock_guard lock(projects_mutex_);
    const auto it = project_map_.find(name);
    if (it != project_map_.end()) project_map_.erase(it);
}

std::shared_ptr<Project> hosted_projects::take_project(std::string_view name) {
    std::lock_guard lock(projects_mutex_);
    const auto it = project_map_.find(name);
    if (it == project_map_.end()) return nullptr;
    return std::move(it->second);
}

std::shared_ptr<Project> hosted_projects::find_project(std::string_view name) const {
    std::lock_guard lock(projects_mutex_);
    const auto it = project_map_.find(name);
    return it == project_map_.end() ? nullptr : it->second;
}

std::vector<std::string> hosted_projects::loaded_project_names() const {
    std::vector<std::string> names;
    {
        std::lock_guard lock(projects_mutex_);
        for (const auto& [name, project] : project_map_)
            if (project) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::shared_ptr<Project>> hosted_projects::loaded_projects() const {
    std::vector<std::shared_ptr<Project>> projects;
    std::lock_guard lock(projects_mutex_);
    for (const auto& [name, project] : project_map_)
        if (project) projects.push_back(project);
    return projects;
}

// --- ids

std::string hosted_projects::generate_project_id() {
    std::lock_guard lock(ids_mutex_);
    std::string id(4, ' ');
    do {
        for (auto& c : id) c = id_alphabet[random_in_range(0, id_alphabet.size() - 1)];
    } while (instance_ids_.contains(id));
    instance_ids_.insert(id);
    return id;
}

void hosted_projects::release_project_id(std::string_view id) {
    std::lock_guard lock(ids_mutex_);
    const auto it = instance_ids_.find(id);
    if (it != instance_ids_.end()) instance_ids_.erase(it);
}

bool hosted_projects::project_id_in_use(std::string_view id) const {
    std::lock_guard lock(ids_mutex_);
    return instance_ids_.find(id) != instance_ids_.end();
}

// --- loading

void hosted_projects::notify_server_clients(client_notification_type type, std::string_view name) {
    if (!env_.clients) return;
    const auto frame = project_event_frame(type, name);
    for (const auto& client : env_.clients())
        if (client && !client->is_bound()) client->get_connection().send(frame);
}

std::error_code hosted_projects::load_project(std::string_view name, const fs::path& folder, bool as_workspace) {
    if (!is_valid_name(name)) return make_error_code(project_errc::invalid_name);
    if (!reserve_project_name(name)) return make_error_code(project_errc::in_use);
    const auto id = generate_project_id();
    const auto& log = env_.logger;
    std::shared_ptr<Project> project;
    auto fail = [&](std::error_code code, const std::string& what) {
        // The half-built project is torn down here, before its name and id are free again.
        project.reset();
        erase_project_entry(name);
        release_project_id(id);
        lumo::json data = load_record(name, folder);
        data["unlocalizedErrorMessage"] = what;
        write_audit(env_.audit, "loadFailed", std::move(data));
        return code;
    };
    try {
        log->info("Loading project '{}' as {}...", name, id);
        Project::settings settings = env_.project_settings ? env_.project_settings() : Project::settings{};
        settings.name = std::string(name);
        settings.id = id;
        settings.directory = folder;
        update_project_storage(folder);
        auto logger = lumo::log::clone_logger(log, "P:" + id);
        project = Project::create(std::move(settings), manager_with_logger{logger, nullptr},
                                  std::make_shared<records::memory_record_sink>(), nullptr);
        project->load(as_workspace);
        register_project(name, project);
        notify_server_clients(client_notification_type::project_load, name);
        log->info("Project '{}' has been loaded.", name);
        write_audit(project->records(), "loaded", load_record(name, folder));
        write_audit(env_.audit, "loadSuccess", load_record(name, folder));
        return {};
    } catch (const std::system_error& e) {
        log->info("Project '{}' failed to load.\n  error_code(): {}:{}", name, code_text(e.code()), e.code().message());
        return fail(e.code(), e.what());
    } catch (const std::exception& e) {
        log->info("Project '{}' failed to load.\n  what(): {}", name, e.what());
        return fail(make_error_code(project_errc::exception), e.what());
    }
}

std::error_code hosted_projects::load_project_by_name(std::string_view name) {
    const fs::path directory = env_.projects_directory ? env_.projects_directory() : fs::path();
    std::error_code error;
    const auto folder = project_directory_of(directory, name, error);
    if (error) return error;
    // A typo or a stale autostart entry must not create folders.
    if (!fs::is_directory(folder, error)) return make_error_code(project_errc::not_found);
    return load_project(name, folder, false);
}

// --- unloading

bool hosted_projects::unload_project(std::string_view name, bool keep_reserved) {
    auto project = take_project(name);
    if (!project) return false;
    const auto& log = env_.logger;
    // Every step runs even when an earlier one failed: a half-unloaded project must never keep its name.
    auto step = [&](const char* what, auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log->error("Failed to unload project.\n  step(): {}\n  what(): {}", what, e.what());
        }
    };
    log->info("Unloading project '{}'", name);
    step("clients", [&] {
        if (!env_.clients) return;
        const auto frame = project_event_frame(client_notification_type::project_unload, name);
        for (const auto& client : env_.clients()) {
            if (!client) continue;
            const auto bound = client->project();
            if (bound && bound.get() == static_cast<client_project*>(project.get()))
                client->get_connection().close();
            else if (!client->is_bound())
                client->get_connection().send(frame);
        }
    });
    const std::string id = project->id();
    step("stop", [&] { project->stop(); });
    step("audit", [&] {
        lumo::json data = lumo::json::object();
        data["projectName"] = std::string(name);
        write_audit(project->records(), "unloaded", std::move(data));
    });
    log->trace("Waiting for PDS to finish its work...");
    log->trace("Destroying primary reference to project...");
    if (project.use_count() >= 2)
        log->warn("The project reference counter is {} while it should be 1.", project.use_count());
    step("destroy", [&] { project.reset(); });
    log->info("Project '{}' has been unloaded.", name);
    if (!keep_reserved) erase_project_entry(name);
    release_project_id(id);
    return true;
}

void hosted_projects::unload_all_projects() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(projects_mutex_);
        for (const auto& [name, project] : project_map_)
            if (project) names.push_back(name);
    }
    for (const auto& name : names) unload_project(name);
}

// --- autostart

std::vector<system_config::autostart_entry_t> hosted_projects::collect_autostart_entries(const system_config& config) {
    if (!config.autostart_enabled) return {};
    auto entries = config.autostart_projects;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    entries.erase(
        std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
        entries.end());
    return entries;
}

std::size_t hosted_projects::load_autostart_projects(const std::vector<system_config::autostart_entry_t>& entries) {
    std::size_t loaded = 0;
    for (const auto& entry : entries) {
        env_.logger->info("Loading autostart project: {}", entry.name);
        const auto error = entry.path ? load_project(entry.name, *entry.path, false) : load_project_by_name(entry.name);
        if (error) {
            env_.logger->error("Failed to load project '{}'\n  error_code(): {}:{}", entry.name, code_text(error),
                               error.message());
            continue;
        }
        ++loaded;
    }
    return loaded;
}

}  // namespace lumo::kivo
