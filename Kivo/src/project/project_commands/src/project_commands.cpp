#include <lumo/kivo/project_commands/project_commands.hpp>

#include <array>
#include <fstream>
#include <utility>

#include <lumo/kivo/project_errors/project_command_errors.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/project_name.hpp>
#include <lumo/utils/encoding/base64.hpp>

namespace lumo::kivo::kivoshell3::project {

namespace fs = std::filesystem;

namespace {

// Keeps a project name reserved while a command works on its folder.
class name_reservation {
public:
    name_reservation(project_host& host, std::string_view name) : host_(host), name_(name) {}
    ~name_reservation() { host_.release_project_name(name_); }
    name_reservation(const name_reservation&) = delete;
    name_reservation& operator=(const name_reservation&) = delete;

private:
    project_host& host_;
    std::string name_;
};

// The folder of an existing project, or empty with 1 "not found": names that could reach anything but a
// direct child of the projects directory never name a folder.
fs::path existing_project_folder(const project_host& host, std::string_view name, std::error_code& error) {
    std::error_code ec;
    auto folder = project_directory_of(host.projects_directory(), name, ec);
    if (!ec) {
        const auto status = fs::status(folder, ec);
        if (!ec && fs::exists(status)) return folder;
    }
    error = make_error_code(project_errc::not_found);
    return {};
}

// Removes a file or a directory with everything in it; a path that does not exist is no error.
std::error_code delete_path(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

// Only a regular file counts as a preview: a directory or a link (which could point outside the project) does not.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Everything directly in the data area but the parts that have components of their own, in listing order; the
// first failure ends the walk.
std::error_code delete_other_data(const fs::path& data) {
    std::error_code error;
    std::vector<fs::path> doomed;
    fs::directory_iterator it(data, error);
    if (error) return error;
    for (const fs::directory_iterator end; it != end;) {
        const auto stem = it->path().filename().stem().string();
        if (stem != "auth-realms" && stem != "certs" && stem != "data-recorders" && stem != "recipes" &&
            stem != "userdata")
            doomed.push_back(it->path());
        it.increment(error);
        if (error) throw fs::filesystem_error("directory_iterator::operator++", data, error);
    }
    for (const auto& path : doomed) {
        error = delete_path(path);
        if (error) return error;
    }
    return {};
}

}  // namespace

std::optional<lumo::json> read_project_description(const fs::path& folder) {
    std::ifstream in(folder / "velmo.json", std::ios::binary);
    if (!in) return std::nullopt;
    try {
        return lumo::json::parse(in);
    } catch (const lumo::json::exception&) {
        return std::nullopt;
    }
}

std::string read_last_editor_version(const fs::path& folder) {
    const auto description = read_project_description(folder);
    if (!description || !description->is_object()) return {};
    const auto editor = description->find("lastEditorData");
    if (editor == description->end() || !editor->is_object()) return {};
    const auto velmo = editor->find("velmo");
    if (velmo == editor->end() || !velmo->is_object()) return {};
    const auto kivo = velmo->find("kivo");
    if (kivo == velmo->end() || !kivo->is_string()) return {};
    return kivo->get<std::string>();
}

lumo::json read_file_base64(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    lumo::utils::base64_encoder encoder;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec) encoder.reserve(static_cast<std::size_t>(size));
    std::array<char, 4096> chunk{};
    while (in) {
        in.read(chunk.data(), chunk.size());
        if (in.gcount() > 0) encoder.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    encoder.finish();
    return std::move(encoder.output);
}

lumo::json make_project_list_entry(const project_host& host, const fs::path& folder) {
    auto description = read_project_description(folder);
    if (!description || !description->is_object()) return nullptr;
    const auto type = description->find("type");
    if (type == description->end() || *type != lumo::json("app")) return nullptr;

    const std::string name = folder.filename().string();
    lumo::json entry = std::move(*description);
    const auto workspace = host.workspace_of(name);
    if (workspace == lumo::iosdk::v2::guid())
        entry["workspace"] = nullptr;
    else {
        const auto text = workspace.str();
        entry["workspace"] = std::string(text.c_str(), text.size());
    }
    entry["active"] = host.is_project_loaded(name);
    entry["folder"] = name;
    entry["autostart"] = false;
    for (const auto& e : host.autostart_entries())
        if (e.name == name) entry["autostart"] = true;
    entry["preview"] = nullptr;
    const fs::path preview = fs::path(".velmo") / "preview.png";
    if (is_plain_file(folder / preview)) {
        entry["preview"] = read_file_base64(folder / preview);
    } else {
        const auto in_assets = project_storage(folder).resolve_asset_path(preview);
        if (is_plain_file(in_assets)) entry["preview"] = read_file_base64(in_assets);
    }
    return entry;
}

void list_handler::operator()(std::vector<lumo::json>& result, std::error_code& error) const {
    fs::directory_iterator it(host->projects_directory(), fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) throw fs::filesystem_error("directory_iterator::operator++", error);
        std::error_code status_error;
        const auto status = it->status(status_error);
        if (status_error == std::errc::no_such_file_or_directory) continue;  // vanished during the scan
        if (status_error) throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
        if (!fs::is_directory(status)) continue;
        const auto name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        auto entry = make_project_list_entry(*host, it->path());
        if (entry.is_object()) result.push_back(std::move(entry));
    }
    if (error) throw fs::filesystem_error("directory_iterator::operator++", error);
}

void load_handler::operator()(const api::request_context& request, std::string name, api::no_result_t&,
                              std::error_code& error) const {
    std::error_code path_error;
    const auto folder = project_directory_of(host->projects_directory(), name, path_error);
    const std::string last_edit = path_error ? std::string() : read_last_editor_version(folder);
    // Written before the load and whatever its outcome.
    host->audit(request, "load",
                {{"version", 0u},
                 {"project_name", name},
                 {"server_version_last_edit", last_edit},
                 {"server_version_now", host->server_version()}});
    if (!path_error) {
        // A typo or a stale entry must not create a folder.
        std::error_code status_error;
        if (!fs::exists(fs::status(folder, status_error))) {
            error = make_error_code(lumo::kivo::project_errc::not_found);
            return;
        }
    }
    error = host->load_project(name);
}

void unload_handler::operator()(const api::request_context& request, std::string name, api::no_result_t&,
                                std::error_code& error) const {
    if (!host->unload_project(name)) {
        error = make_error_code(project_errc::not_loaded);
        return;
    }
    host->audit(request, "unload", {{"version", 0u}, {"project_name", name}});
}

void del_handler::operator()(const api::request_context& request, std::string name, api::no_result_t&,
                             std::error_code& error) const {
    const auto folder = existing_project_folder(*host, name, error);
    if (error) return;
    error = host->unload_and_reserve(name);
    if (error) return;
    {
        name_reservation reserved(*host, name);
        error = delete_path(folder);
    }
    // Also after a failed deletion: part of the folder may be gone.
    host->audit(request, "remove", {{"version", 0u}, {"project_name", name}});
}

void reset_handler::operator()(const api::request_context& request, reset_parameter parameter, api::no_result_t&,
                               std::error_code& error) const {
    const auto& name = parameter.project_name;
    const auto folder = existing_project_folder(*host, name, error);
    if (error) return;
    error = host->unload_and_reserve(name);
    if (error) return;
    {
        name_reservation reserved(*host, name);
        project_storage storage(folder);
        if (storage.detect_layout_version() != 3) {
            error = make_error_code(project_errc::outdated);
            return;
        }
        using w = workspace_components;
        const std::uint32_t bits = parameter.components.bits();
        for (std::uint32_t rest = bits; rest != 0 && !error; rest &= rest - 1) {
            switch (static_cast<w>(rest & (~rest + 1))) {
                case w::config:
                    error = delete_path(storage.config_path());
                    break;
                case w::data_auth_realms:
                    error = delete_path(storage.resolve_data_path("auth-realms"));
                    if (!error) storage.remove_database("userdata");
                    break;
                case w::data_io_extensions:
                    error = delete_path(storage.resolve_data_path("io-extensions"));
                    break;
                case w::data_certificates:
                    error = delete_path(storage.resolve_data_path("certs"));
                    break;
                case w::data_recorders:
                    error = delete_path(storage.resolve_data_path("data-recorders"));
                    break;
                case w::data_recipes:
                    storage.remove_database("recipes");
                    break;
                case w::data_other:
                    error = delete_other_data(storage.data_path());
                    break;
                default:
                    // Assets, factory configuration and private data are kept: a reset rebuilds a project from
                    // what it ships with.
                    break;
            }
        }
        if (error) return;
        storage.create_layout();
    }
    lumo::json components;
    to_json(components, parameter.components);
    host->audit(request, "reset", {{"version", 0u}, {"project_name", name}, {"components", std::move(components)}});
}

}  // namespace lumo::kivo::kivoshell3::project
