#include <lumo/kivo/workspaces/workspace_manager.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/project_name.hpp>
#include <lumo/utils/time/iso8601.hpp>

namespace lumo::kivo {

namespace fs = std::filesystem;
using lumo::iosdk::v2::guid;
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

namespace {

// The present as the info file can hold it, so that a record read back equals the one written.
std::chrono::system_clock::time_point now_in_ticks() {
    return std::chrono::floor<ticks>(std::chrono::system_clock::now());
}

constexpr const char* info_extension = ".json";

std::string guid_text(const guid& g) { return std::string(g.str()); }

bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// A directory entry that really is a directory: links and anything else count as absent.
bool is_real_directory(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error && !is_missing(error)) throw fs::filesystem_error("symlink_status", path, error);
    return !error && fs::is_directory(status);
}

void remove_tree(const fs::path& path, std::error_code& error) {
    error.clear();
    fs::remove_all(path, error);
    if (error && is_missing(error)) error.clear();
}

std::chrono::system_clock::time_point read_time(const lumo::json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end()) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    if (it->is_number_integer()) return from_ticks(it->get<std::int64_t>());
    if (it->is_string()) {
        const auto text = it->get<std::string>();
        const auto point = lumo::utils::parse_iso8601(text.c_str(), text.size());
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(point.time_since_epoch()));
    }
    throw std::runtime_error(std::string("key \"") + key + "\" is neither an integer nor a time text");
}

const lumo::json& member(const lumo::json& document, const char* key, bool (lumo::json::*is)() const noexcept,
                         const char* expected) {
    const auto it = document.find(key);
    if (it == document.end()) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    if (!((*it).*is)()) throw std::runtime_error(std::string("key \"") + key + "\" is not " + expected);
    return *it;
}

}  // namespace

// --- errors ----------------------------------------------------------------------------------------------------

const char* workspace_error_category_type::name() const noexcept { return "lumo:kivo:workspace"; }

std::string workspace_error_category_type::message(int value) const {
    switch (static_cast<workspace_errc>(value)) {
        case workspace_errc::success:
            return "no error";
        case workspace_errc::not_found:
            return "not found";
        case workspace_errc::not_loaded:
            return "not loaded";
        case workspace_errc::already_exists:
            return "already exists";
        case workspace_errc::already_loaded:
            return "already loaded";
        case workspace_errc::failed_to_load:
            return "failed to load";
        case workspace_errc::metadata_corrupted:
            return "metadata corrupted";
        case workspace_errc::corrupted:
            return "corrupted";
        case workspace_errc::invalid_project_path:
            return "invalid project path";
        case workspace_errc::unsupported_storage_layout:
            return "unsupported storage layout";
        case workspace_errc::base_guid_mismatch:
            return "base guid mismatch";
        default:
            return "(unknown error)";
    }
}

const std::error_category& workspace_error_category() noexcept {
    static const workspace_error_category_type category;
    return category;
}

std::error_code make_error_code(workspace_errc e) noexcept { return {static_cast<int>(e), workspace_error_category()}; }

// --- info records ----------------------------------------------------------------------------------------------

std::int64_t to_ticks(std::chrono::system_clock::time_point time) noexcept {
    return std::chrono::duration_cast<ticks>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point from_ticks(std::int64_t count) noexcept {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks(count)));
}

std::string portable_path_text(const fs::path& path) {
    auto text = path.string();
    for (auto& c : text)
        if (c == '\\') c = '/';
    return text;
}

lumo::json workspace_info_json(const workspace_info& info) {
    lumo::json j = lumo::json::object();
    j["accessed"] = to_ticks(info.accessed);
    j["app_name"] = info.app_name;
    j["created"] = to_ticks(info.created);
    j["guid"] = guid_text(info.guid);
    j["incomplete"] = info.incomplete;
    j["publish_path"] = portable_path_text(info.publish_path);
    return j;
}

workspace_info workspace_info_from_json(const lumo::json& document) {
    if (!document.is_object()) throw std::runtime_error("the info is not an object");
    workspace_info info;
    info.accessed = read_time(document, "accessed");
    info.app_name = member(document, "app_name", &lumo::json::is_string, "a string").get<std::string>();
    info.created = read_time(document, "created");
    const auto text = member(document, "guid", &lumo::json::is_string, "a string").get<std::string>();
    if (text.size() != 36 && text.size() != 38) throw std::runtime_error("key \"guid\" is not a GUID");
    info.guid = guid::from_string(std::string_view(text));
    if (info.guid.is_invalid()) throw std::runtime_error("key \"guid\" is not a GUID");
    info.incomplete = member(document, "incomplete", &lumo::json::is_boolean, "a boolean").get<bool>();
    info.publish_path =
        fs::path(member(document, "publish_path", &lumo::json::is_string, "a string").get<std::string>());
    return info;
}

// --- handles ---------------------------------------------------------------------------------------------------

workspace_handle::workspace_handle(workspace_manager* manager, workspace_info* record, bool keep, bool marked) noexcept
    : manager_(manager),
      record_(record),
      guid_(record ? record->guid : lumo::iosdk::v2::guid{}),
      keep_(keep),
      marked_(marked) {}

workspace_handle::workspace_handle(workspace_handle&& other) noexcept
    : manager_(other.manager_), record_(other.record_), guid_(other.guid_), keep_(other.keep_), marked_(other.marked_) {
    other.detach();
}

workspace_handle& workspace_handle::operator=(workspace_handle&& other) noexcept {
    if (this != &other) {
        reset();
        manager_ = other.manager_;
        record_ = other.record_;
        guid_ = other.guid_;
        keep_ = other.keep_;
        marked_ = other.marked_;
        other.detach();
    }
    return *this;
}

workspace_handle::~workspace_handle() { reset(); }

void workspace_handle::reset() noexcept {
    if (manager_ && record_) manager_->release(*this);
    detach();
}

void workspace_handle::detach() noexcept {
    manager_ = nullptr;
    record_ = nullptr;
    guid_ = lumo::iosdk::v2::guid{};
    keep_ = false;
    marked_ = false;
}

workspace_info workspace_handle::info() const {
    if (!manager_ || !record_) return {};
    return manager_->copy_record(*this);
}

// --- the manager -----------------------------------------------------------------------------------------------

workspace_manager::workspace_manager(workspace_host& host, fs::path root, std::shared_ptr<spdlog::logger> logger)
    : host_(host), root_(std::move(root)), logger_(std::move(logger)) {
    if (!logger_)
        logger_ = std::make_shared<spdlog::logger>("workspace", std::make_shared<spdlog::sinks::null_sink_mt>());
    index_root();
    remove_stale_workspaces();
}

void workspace_manager::index_root() {
    std::lock_guard lock(mutex_);
    map_type map;
    std::error_code open_error;
    fs::directory_iterator it(root_, fs::directory_options::skip_permission_denied, open_error);
    if (!open_error) {
        for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
            if (step) break;
            std::error_code status_error;
            const auto status = it->status(status_error);
            if (status_error || !fs::is_regular_file(status) || it->path().extension() != info_extension) continue;
            std::error_code error;
            auto info = load_info(it->path(), error);
            if (!error) map.emplace(info.guid, std::move(info));
        }
    } else if (!is_missing(open_error)) {
        logger_->warn(
            "Failed to index workspaces. Velmo Designer might be unable to load HMI projects.\n  error_code(): {}:{}\n"
            "  message(): {}",
            open_error.category().name(), open_error.value(), open_error.message());
    }
    workspaces_ = std::move(map);
}

void workspace_manager::remove_stale_workspaces() {
    const auto now = std::chrono::system_clock::now();
    std::error_code open_error;
    fs::directory_iterator it(root_, open_error);
    if (open_error) return;
    std::vector<fs::directory_entry> entries;
    for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
        if (step) break;
        entries.push_back(*it);
    }
    const auto expired = [&](const workspace_info& info) { return info.accessed + expiry < now; };
    for (const auto& entry : entries) {
        std::error_code ignored;
        std::error_code status_error;
        const auto status = entry.symlink_status(status_error);
        if (status_error) {
            if (is_missing(status_error)) continue;  // went with a workspace removed before it
            throw fs::filesystem_error("directory_entry::symlink_status", entry.path(), status_error);
        }
        const auto name = entry.path().filename().string();
        if (fs::is_regular_file(status) && entry.path().extension() == info_extension) {
            const auto stem = entry.path().stem().string();
            auto handle = find_by_guid_text(stem);
            const auto info = handle.info();
            if (handle && !expired(info)) {
                if (!is_real_directory(root_ / stem)) fs::remove(entry.path(), ignored);
            } else {
                fs::remove(entry.path(), ignored);
                if (handle) erase(info.guid);
            }
        } else if (fs::is_directory(status)) {
            auto handle = find_by_guid_text(name);
            const auto info = handle.info();
            if (!handle || expired(info) || info.incomplete) {
                fs::remove_all(entry.path(), ignored);
                if (handle) erase(info.guid);
            }
        } else {
            fs::remove(entry.path(), ignored);
        }
    }
}

bool workspace_manager::is_registered(const guid& g, const workspace_info* record) const {
    const auto it = workspaces_.find(g);
    return it != workspaces_.end() && &it->second == record;
}

workspace_info workspace_manager::copy_record(const workspace_handle& handle) const {
    std::lock_guard lock(mutex_);
    if (!is_registered(handle.guid_, handle.record_)) return {};
    return *handle.record_;
}

void workspace_manager::release(workspace_handle& handle) noexcept {
    bool remove = false;
    {
        std::lock_guard lock(mutex_);
        if (!is_registered(handle.guid_, handle.record_)) return;
        // Only the handle that marked the workspace takes the mark away: a plain look-up must not end another
        // holder's exclusive use.
        if (handle.marked_) handle.record_->in_use = false;
        remove = !handle.keep_ || handle.record_->incomplete;
        if (remove) handle.record_->in_use = true;  // nobody takes it while it goes
    }
    if (remove) {
        std::error_code error;
        try {
            remove_workspace(handle.guid_, error);
        } catch (const std::exception& e) {
            logger_->error("Failed to remove workspace {}.\n  what(): {}", guid_text(handle.guid_), e.what());
        }
    }
}

workspace_handle workspace_manager::find(const guid& g) {
    std::lock_guard lock(mutex_);
    const auto it = workspaces_.find(g);
    if (it == workspaces_.end() || it->second.in_use) return {};
    return workspace_handle(this, &it->second, true, false);
}

workspace_handle workspace_manager::find_by_guid_text(std::string_view text) { return find(guid::from_string(text)); }

workspace_handle workspace_manager::acquire(const guid& g) {
    std::lock_guard lock(mutex_);
    const auto it = workspaces_.find(g);
    if (it == workspaces_.end() || it->second.in_use) return {};
    it->second.in_use = true;
    return workspace_handle(this, &it->second, true, true);
}

workspace_info workspace_manager::find_by_app_name(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [g, info] : workspaces_)
        if (info.app_name == name) return info;
    return {};
}

bool workspace_manager::app_name_in_use(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [g, info] : workspaces_)
        if (info.app_name == name) return true;
    return false;
}

fs::path workspace_manager::workspace_directory(const guid& g) const { return root_ / guid_text(g); }

fs::path workspace_manager::workspace_directory(const workspace_handle& handle) const {
    return workspace_directory(handle.guid_);
}

bool is_valid_project_path(const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    return !(error == std::errc::filename_too_long || error == std::errc::invalid_argument ||
             error == std::errc::illegal_byte_sequence);
}

workspace_handle workspace_manager::create(std::string_view app_name, const fs::path& publish_path,
                                           create_options options, std::error_code& error) {
    error.clear();
    if (app_name.empty() ? !(options & transient) : !is_valid_name(app_name)) {
        error = make_error_code(project_errc::invalid_name);
        return {};
    }
    const auto target = host_.projects_directory() / publish_path;
    if (!(options & skip_publish_path_check)) {
        std::error_code status_error;
        const auto status = fs::status(target, status_error);
        if (!status_error && fs::exists(status)) {
            error = make_error_code(workspace_errc::already_exists);
            return {};
        }
    }
    if (!(options & skip_app_name_check) && !app_name.empty() && app_name_in_use(app_name)) {
        error = make_error_code(workspace_errc::already_loaded);
        return {};
    }
    if (!is_valid_project_path(target)) {
        error = make_error_code(workspace_errc::invalid_project_path);
        return {};
    }
    const auto g = allocate_directory(error);
    if (error) return {};

    workspace_info record;
    record.guid = g;
    record.app_name = std::string(app_name);
    record.publish_path = publish_path;
    record.created = record.accessed = now_in_ticks();
    record.in_use = true;
    record.incomplete = true;
    write_info(record, error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(workspace_directory(g), ignored);
        return {};
    }
    workspace_handle handle;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = workspaces_.emplace(g, record);
        handle = workspace_handle(this, &it->second, !(options & transient), true);
    }
    if (options & new_layout) {
        project_storage storage(workspace_directory(g));
        storage.create_layout();
        {
            std::lock_guard lock(mutex_);
            handle.record_->incomplete = false;
            record = *handle.record_;
        }
        std::error_code ignored;
        write_info(record, ignored);
    }
    if (options & load_as_project) {
        error = host_.load_project(guid_text(g), workspace_directory(g), true);
        if (error) return {};
    }
    error.clear();
    return handle;
}

workspace_handle workspace_manager::open(std::string_view app_name, std::error_code& error) {
    auto handle = create(app_name, fs::path(std::string(app_name)), transient | skip_publish_path_check, error);
    if (error) return {};
    const auto source = host_.projects_directory() / std::string(app_name);
    std::error_code status_error;
    const auto status = fs::status(source, status_error);
    if (status_error || !fs::is_directory(status)) {
        error = make_error_code(workspace_errc::not_found);
        return {};
    }
    auto ignore = make_ignore_patterns(handle.info(), error);
    if (error) return {};
    host_.unload_project(app_name);
    const auto directory = workspace_directory(handle);
    copy_tree_filtered(source, directory, ignore, error);
    if (error) return {};
    error = host_.load_project(guid_text(handle.guid()), directory, true);
    if (error) return {};
    workspace_info record;
    {
        std::lock_guard lock(mutex_);
        handle.record_->incomplete = false;
        record = *handle.record_;
    }
    std::error_code ignored;
    write_info(record, ignored);
    handle.keep_ = true;
    error.clear();
    return handle;
}

workspace_handle workspace_manager::recover(const guid& g, std::error_code& error) {
    error.clear();
    auto handle = acquire(g);
    if (!handle) {
        error = make_error_code(workspace_errc::not_found);
        return {};
    }
    const auto text = guid_text(g);
    if (!host_.is_project_loaded(text)) {
        if (handle.info().incomplete) {
            error = make_error_code(workspace_errc::corrupted);
            return {};
        }
        error = host_.load_project(text, workspace_directory(g), true);
        if (error) return {};
    }
    workspace_info record;
    {
        std::lock_guard lock(mutex_);
        handle.record_->accessed = now_in_ticks();
        record = *handle.record_;
    }
    std::error_code ignored;
    write_info(record, ignored);
    error.clear();
    return handle;
}

void workspace_manager::discard(const guid& g, std::error_code& error) {
    error.clear();
    auto handle = acquire(g);
    if (!handle) {
        error = make_error_code(workspace_errc::not_found);
        return;
    }
    // The record stays marked in use: when the removal fails, nobody is handed a half-removed workspace.
    handle.detach();
    remove_workspace(g, error);
}

void workspace_manager::remove_workspace(const guid& g, std::error_code& error) {
    const auto text = guid_text(g);
    host_.unload_project(text);
    remove_files(text, error);
    if (!error) erase(g);
}

void workspace_manager::remove_files(const std::string& text, std::error_code& error) {
    remove_tree(root_ / text, error);
    if (error) return;
    fs::remove(root_ / (text + info_extension), error);
    if (error && is_missing(error)) error.clear();
}

void workspace_manager::erase(const guid& g) {
    std::lock_guard lock(mutex_);
    workspaces_.erase(g);
}

guid workspace_manager::allocate_directory(std::error_code& error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto g = guid::make_random();
        const auto directory = workspace_directory(g);
        error.clear();
        fs::create_directories(directory, error);
        if (!error) return g;
        if (error == std::errc::file_exists || error == std::errc::not_a_directory) {
            if (is_real_directory(directory)) {
                error.clear();
                return g;
            }
            continue;
        }
        return {};
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

void workspace_manager::write_info(const workspace_info& info, std::error_code& error) const {
    error.clear();
    const auto path = root_ / (guid_text(info.guid) + info_extension);
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        return;
    }
    out << workspace_info_json(info).dump(4) << '\n';
    out.flush();
    if (!out) error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

workspace_info workspace_manager::load_info(const fs::path& path, std::error_code& error) const {
    error.clear();
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
        return {};
    }
    workspace_info info;
    try {
        std::stringstream text;
        text << in.rdbuf();
        info = workspace_info_from_json(lumo::json::parse(text.str()));
    } catch (const std::exception& e) {
        logger_->warn("Failed to load workspace info.\n  info_path(): {}\n  what(): {}", path.string(), e.what());
        error = make_error_code(workspace_errc::metadata_corrupted);
        return {};
    }
    if (guid_text(info.guid) != path.stem().string()) {
        logger_->warn("Failed to load workspace info.\n  info_path(): {}\n  what(): GUID mismatch", path.string());
        error = make_error_code(workspace_errc::guid_mismatch);
        return {};
    }
    info.in_use = false;
    return info;
}

ignore_patterns workspace_manager::make_ignore_patterns(const workspace_info& info, std::error_code& error) const {
    error.clear();
    const auto base = host_.projects_directory() / info.app_name;
    ignore_patterns patterns(base);
    if (!patterns.from_lines("data-private")) {
        error = std::make_error_code(std::errc::invalid_argument);
        return patterns;
    }
    for (const auto& file : {base / ".velmoignore", workspace_directory(info.guid) / ".velmoignore"}) {
        std::error_code file_error;
        patterns.load_file(file, file_error);
        if (file_error && file_error != std::errc::no_such_file_or_directory) {
            error = file_error;
            return patterns;
        }
    }
    return patterns;
}

void workspace_manager::copy_tree_filtered(const fs::path& source, const fs::path& target,
                                           const ignore_patterns& ignore, std::error_code& error) const {
    error.clear();
    fs::recursive_directory_iterator it(source, error);
    if (error) return;
    std::error_code root_error;
    const auto workspaces = fs::weakly_canonical(root_, root_error);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", source, error);
        const auto& entry = *it;
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            // A link could reach anything on the machine, or the workspaces themselves.
            logger_->debug("Skipping link while copying a project.\n  path(): {}", entry.path().string());
            continue;
        }
        if (fs::is_directory(status) && !root_error && fs::equivalent(entry.path(), workspaces, root_error)) {
            it.disable_recursion_pending();
            continue;
        }
        if (ignore.is_ignored(entry, source)) continue;
        const auto destination = target / entry.path().lexically_relative(source);
        if (fs::is_directory(status)) {
            fs::create_directories(destination, error);
            if (error && is_real_directory(destination)) error.clear();
        } else {
            fs::create_directories(destination.parent_path(), error);
            if (!error) fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing, error);
        }
        if (error) return;
    }
    error.clear();
}

void workspace_manager::verify_asset_integrity(const workspace_handle& handle, std::error_code& error) {
    error.clear();
    project_storage storage(workspace_directory(handle), logger_);
    logger_->trace("Verifying asset integrity...");
    if (!lumo::kivo::verify_asset_integrity(storage, *logger_).empty())
        error = make_error_code(workspace_errc::corrupted);
}

void upgrade_blank_project_storage(workspace_manager& manager, const fs::path& folder) {
    project_storage storage(folder);
    const int layout = storage.detect_layout_version();
    if (layout == static_cast<int>(storage_layout_version::v3)) return;
    if (layout != static_cast<int>(storage_layout_version::blank))
        throw std::runtime_error("BUG: Migration from current layout not implemented.");
    std::error_code error;
    auto handle = manager.create(
        "", folder,
        workspace_manager::new_layout | workspace_manager::transient | workspace_manager::skip_publish_path_check,
        error);
    if (error) throw std::system_error(error, "unable to load project into temporary workspace");
    if (!handle) throw std::runtime_error("unable to load project into temporary workspace");
    manager.close(handle, error);
    if (error) throw std::system_error(error, "unable to publish the temporary workspace");
}

}  // namespace lumo::kivo
