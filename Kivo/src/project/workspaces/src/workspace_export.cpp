// Publishing a workspace: the copy of its components into a project directory.

#include <lumo/kivo/workspaces/workspace_manager.hpp>

#include <array>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/project_name.hpp>
#include <lumo/sqlite3pp/database.hpp>

namespace lumo::kivo {

namespace fs = std::filesystem;
using lumo::iosdk::v2::guid;

namespace {

enum class entry_kind { file, directory, link };

bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Whether `path` exists; a name the file system refuses counts as absent, any other failure throws.
bool exists_or_throw(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error) {
        if (is_missing(error) || error == std::errc::filename_too_long || error == std::errc::invalid_argument)
            return false;
        throw fs::filesystem_error("exists", path, error);
    }
    return fs::exists(status);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

class exporter {
public:
    explicit exporter(spdlog::logger& logger) : logger_(logger) {}

    void copy_entry(const fs::path& source, const fs::path& target, entry_kind kind, std::error_code& error) {
        if (kind == entry_kind::link) {
            // Links could publish any file of the machine into the project.
            logger_.debug("Skipping link while publishing a workspace.\n  path(): {}", source.string());
            return;
        }
        if (kind == entry_kind::directory) {
            std::error_code walk_error;
            fs::directory_iterator it(source, walk_error);
            if (walk_error) throw fs::filesystem_error("directory_iterator", source, walk_error);
            for (; it != fs::directory_iterator(); it.increment(walk_error)) {
                if (walk_error) throw fs::filesystem_error("directory_iterator::operator++", source, walk_error);
                const auto child_kind = kind_of(*it);
                copy_entry(it->path(), target / it->path().filename(), child_kind, error);
                // The first failure is the copy's result: a later success must not hide it.
                if (error) return;
            }
            if (walk_error) throw fs::filesystem_error("directory_iterator::operator++", source, walk_error);
            return;
        }
        const auto extension = source.extension();
        if (extension == ".sqlite-wal" || extension == ".sqlite-shm") return;
        error.clear();
        fs::create_directories(target.parent_path(), error);
        if (error) return;
        if (extension == ".sqlite") {
            auto from = lumo::sqlite3pp::database::open_read_write(source, error);
            if (error) return;
            auto to = lumo::sqlite3pp::database::open_read_write(target, error);
            if (error) return;
            lumo::sqlite3pp::database::backup(from.handle(), to, error);
            return;
        }
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    }

    void copy_path(const fs::path& source, const fs::path& target, std::error_code& error) {
        error.clear();
        const auto status = fs::symlink_status(source, error);
        if (error) return;
        copy_entry(source, target, kind_of(status), error);
    }

    // The target's part is replaced by a copy of the source's, staged beside it: the old part is put aside, the
    // new one renamed into place, and the old one restored when that fails.
    void replace_with_copy(const fs::path& source, const fs::path& target, std::error_code& error) {
        error.clear();
        const auto staged = with_suffix(target, ".new");
        const auto backup = with_suffix(target, ".bak");
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        const bool have_source = exists_or_throw(source);
        if (have_source) {
            fs::create_directories(target.parent_path(), error);
            if (error) return;
            std::error_code status_error;
            if (fs::is_directory(fs::symlink_status(source, status_error))) fs::create_directories(staged, error);
            if (!error) copy_path(source, staged, error);
            if (error) {
                fs::remove_all(staged, ignored);
                return;
            }
        }
        const bool have_target = exists_or_throw(target);
        if (have_target) {
            fs::remove_all(backup, ignored);
            fs::rename(target, backup, error);
            if (error) {
                fs::remove_all(staged, ignored);
                return;
            }
        }
        if (have_source && exists_or_throw(staged)) {
            fs::rename(staged, target, error);
            if (error) {
                fs::remove_all(staged, ignored);
                if (have_target) fs::rename(backup, target, ignored);
                return;
            }
        }
        if (have_target) {
            fs::remove_all(backup, ignored);
            if (ignored) logger_.warn("Failed to remove {}.\n  message(): {}", backup.string(), ignored.message());
        }
    }

    void copy_named_database(const project_storage& workspace, const project_storage& target, std::string_view name,
                             std::error_code& error) {
        error.clear();
        try {
            auto from = workspace.database_path(plain_database, name, true);
            auto to = target.database_path(plain_database, name, true);
            lumo::sqlite3pp::database::backup(from.handle(), to, error);
        } catch (const std::system_error& e) {
            error = e.code();
        } catch (const std::exception& e) {
            logger_.error("Failed to copy database {}.\n  what(): {}", std::string(name), e.what());
            error = std::make_error_code(std::errc::io_error);
        }
    }

private:
    static entry_kind kind_of(fs::file_status status) {
        if (fs::is_symlink(status)) return entry_kind::link;
        if (fs::is_directory(status)) return entry_kind::directory;
        return entry_kind::file;
    }
    static entry_kind kind_of(const fs::directory_entry& entry) {
        std::error_code error;
        const auto status = entry.symlink_status(error);
        if (error) throw fs::filesystem_error("directory_entry::symlink_status", entry.path(), error);
        return kind_of(status);
    }

    spdlog::logger& logger_;
};

constexpr std::array<std::string_view, 5> named_data_entries{"auth-realms", "certs", "data-recorders", "recipes",
                                                             "userdata"};

}  // namespace

void clear_tree_except_ignored(const fs::path& directory, const ignore_patterns& ignore, std::error_code& error) {
    error.clear();
    fs::recursive_directory_iterator it(directory, error);
    if (error) return;
    std::vector<fs::path> doomed;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", directory, error);
        if (!ignore.is_ignored(*it, directory)) doomed.push_back(it->path());
    }
    if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", directory, error);
    std::error_code last;
    for (auto p = doomed.rbegin(); p != doomed.rend(); ++p) {
        std::error_code step;
        fs::remove(*p, step);
        if (step && !is_missing(step) && step != std::errc::directory_not_empty) last = step;
    }
    error = last;
}

void workspace_manager::export_components(const project_storage& workspace, const project_storage& target_storage,
                                          workspace_component_set components, bool merge_config,
                                          const std::optional<std::string>& client_endpoint,
                                          const ignore_patterns& ignore, std::error_code& error) {
    error.clear();
    // What is on disk now, not what the caller's object read before.
    project_storage target(target_storage.root(), logger_);
    const int layout = target.detect_layout_version(
        [&ignore](const fs::directory_entry& entry, const fs::path& root) { return ignore.is_ignored(entry, root); });
    if (layout == 0) {
        target.create_layout();
    } else if (layout != static_cast<int>(storage_layout_version::v3)) {
        error = make_error_code(workspace_errc::unsupported_storage_layout);
        return;
    }
    exporter copy(*logger_);
    using wc = workspace_components;
    for (std::uint32_t bits = components.bits(); bits != 0; bits &= bits - 1) {
        const auto bit = bits & (~bits + 1);
        switch (static_cast<wc>(bit)) {
            case wc::assets:
                copy.replace_with_copy(workspace.assets_path(), target.assets_path(), error);
                if (!error && exists_or_throw(workspace.root() / "velmo.json"))
                    copy.copy_path(workspace.root() / "velmo.json", target.root() / "velmo.json", error);
                break;
            case wc::config:
                copy.replace_with_copy(workspace.config_path(), target.config_path(), error);
                break;
            case wc::factory_config:
                copy.replace_with_copy(workspace.factory_path(), target.factory_path(), error);
                break;
            case wc::private_data:
                copy.replace_with_copy(workspace.data_private_path(), target.data_private_path(), error);
                break;
            case wc::data_auth_realms:
                copy.replace_with_copy(workspace.resolve_data_path("auth-realms"),
                                       target.resolve_data_path("auth-realms"), error);
                if (!error) copy.copy_named_database(workspace, target, "userdata", error);
                break;
            case wc::data_io_extensions:
                copy.replace_with_copy(workspace.resolve_data_path("io-extensions"),
                                       target.resolve_data_path("io-extensions"), error);
                break;
            case wc::data_certificates:
                copy.replace_with_copy(workspace.resolve_data_path("certs"), target.resolve_data_path("certs"), error);
                break;
            case wc::data_recorders:
                copy.replace_with_copy(workspace.resolve_data_path("data-recorders"),
                                       target.resolve_data_path("data-recorders"), error);
                break;
            case wc::data_recipes:
                copy.copy_named_database(workspace, target, "recipes", error);
                break;
            case wc::data_other: {
                fs::directory_iterator it(workspace.data_path(), error);
                if (error) break;
                std::error_code walk_error;
                for (; it != fs::directory_iterator(); it.increment(walk_error)) {
                    if (walk_error) break;
                    const auto stem = it->path().stem().string();
                    bool named = false;
                    for (auto n : named_data_entries) named = named || stem == n;
                    if (named) continue;
                    copy.copy_path(it->path(), target.data_path() / it->path().filename(), error);
                    if (error) break;
                }
                if (walk_error)
                    throw fs::filesystem_error("directory_iterator::operator++", workspace.data_path(), walk_error);
                break;
            }
            default:
                logger_->error("Invalid component value in component bitset: 0x{:08x}", bit);
                break;
        }
        if (error) return;
    }
    if (merge_config) target.copy_config_to_factory();
    if (client_endpoint) {
        records::log_record record;
        record.time = std::chrono::system_clock::now();
        record.level = records::severity::info;
        record.type = "project";
        record.sub_type = "publish";
        record.endpoint = *client_endpoint;
        record.trusted = false;
        lumo::json components_json;
        to_json(components_json, components);
        record.data = lumo::json{{"components", std::move(components_json)}, {"version", 0u}};
        host_.write_record(std::move(record));
    }
    write_asset_manifest(target);
    error.clear();
}

void workspace_manager::publish(const workspace_info& info, std::string_view app_name, const fs::path& publish_path,
                                const save_options& options, bool closing, std::error_code& error) {
    error.clear();
    const auto guid_text = std::string(info.guid.str());
    const project_storage workspace(workspace_directory(info.guid), logger_);
    const auto target_path = host_.projects_directory() / publish_path;
    const project_storage target(target_path, logger_);
    if (workspace.detect_layout_version() != static_cast<int>(storage_layout_version::v3)) {
        error = make_error_code(workspace_errc::unsupported_storage_layout);
        return;
    }
    int target_layout = 0;
    if (!closing) {
        target_layout = target.detect_layout_version();
        if (!is_valid_project_path(target_path)) {
            error = make_error_code(workspace_errc::invalid_project_path);
            return;
        }
        if (!options.overwrite) {
            std::error_code status_error;
            const auto status = fs::status(target_path, status_error);
            if (!status_error && fs::exists(status)) {
                error = make_error_code(workspace_errc::already_exists);
                return;
            }
            if (status_error && !is_missing(status_error)) {
                error = status_error;
                return;
            }
        }
        if (target_layout != 0 && !options.allow_base_guid_mismatch && workspace.base_id() != target.base_id()) {
            error = make_error_code(workspace_errc::base_guid_mismatch);
            return;
        }
    }
    const bool was_loaded = host_.unload_project(guid_text);
    if (!app_name.empty()) host_.unload_project(app_name);
    std::error_code ignore_error;
    const auto ignore = make_ignore_patterns(info, ignore_error);
    if (closing) target_layout = target.detect_layout_version();
    switch (target_layout) {
        case 1:
        case 2:
            if (ignore_error) {
                error = ignore_error;
                return;
            }
            clear_tree_except_ignored(target_path, ignore, error);
            if (error && is_missing(error)) error.clear();
            if (error) return;
            break;
        case 0:
        case 3:
            if (ignore_error) {
                error = ignore_error;
                return;
            }
            break;
        default:
            error = make_error_code(workspace_errc::unsupported_storage_layout);
            return;
    }
    export_components(workspace, target, options.components, options.merge_config, options.client_endpoint, ignore,
                      error);
    if (error) return;
    if (!closing) {
        project_storage published(target_path, logger_);
        if (published.base_id() != workspace.base_id()) published.set_base_id(workspace.base_id());
        if (was_loaded) error = host_.load_project(guid_text, workspace.root(), true);
    }
}

void workspace_manager::save(const workspace_handle& handle, const save_options& options, std::error_code& error) {
    const auto info = handle.info();
    if (info.guid == guid{0, 0}) {
        error = make_error_code(workspace_errc::not_found);
        return;
    }
    if (!info.app_name.empty() && !is_valid_name(info.app_name)) {
        error = make_error_code(project_errc::invalid_name);
        return;
    }
    publish(info, info.app_name, info.publish_path, options, false, error);
}

void workspace_manager::save(const workspace_info& info, std::string_view app_name, const save_options& options,
                             std::error_code& error) {
    // An empty name would make the projects directory itself the target.
    if (!is_valid_name(app_name)) {
        error = make_error_code(project_errc::invalid_name);
        return;
    }
    publish(info, app_name, fs::path(std::string(app_name)), options, false, error);
}

void workspace_manager::close(workspace_handle& handle, const save_options& options, std::error_code& error) {
    const auto info = handle.info();
    if (info.guid == guid{0, 0}) {
        error = make_error_code(workspace_errc::not_found);
        return;
    }
    publish(info, info.app_name, info.publish_path, options, true, error);
    if (error) return;
    remove_files(std::string(info.guid.str()), error);
    if (error) return;
    handle.detach();
    erase(info.guid);
}

void workspace_manager::close(workspace_handle& handle, std::error_code& error) {
    save_options options;
    close(handle, options, error);
}

}  // namespace lumo::kivo
