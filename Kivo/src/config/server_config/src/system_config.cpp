#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/kivo/server_config/system_config_legacy.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <utility>

#include <lumo/kivo/project_errors/project_command_errors.hpp>

#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo {

namespace {

// The file may hold settings of realm plug-ins (bind passwords and the like): owner only.
constexpr unsigned config_file_mode = 0600;

std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    if (p.empty() || p.is_absolute()) return p;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(p, ec);
    return ec ? p : absolute;
}

void save_if_from_file(const system_config& config) {
    if (!config.config_file.empty()) save_system_config(config, config.config_file);
}

}  // namespace

std::filesystem::path system_config::resolve_path(const std::filesystem::path& input) const {
    const std::filesystem::path& base = !config_file.empty() ? config_file : paths.legacy_config_database;
    if (base.empty()) return input;
    // A relative base would leave the placeholder to an empty directory; anchor it at the working directory.
    const std::filesystem::path directory = absolute_or_same(base).parent_path();
    std::filesystem::path result;
    for (const auto& element : input) {
        if (element.native() == "%configpath%") {
            if (result.empty())
                result = directory;
            else
                result /= directory.relative_path();  // never let an absolute directory replace what came before
        } else {
            result /= element;
        }
    }
    return result;
}

void fill_system_config_defaults(system_config& config) { config = system_config{}; }

void read_system_config(const lumo::json& document, system_config& target) {
    const auto version = read_config_version(document);
    if (version == system_config_version) {
        fill_system_config_defaults(target);
        read_config_body(document, target);
        return;
    }
    if (version > system_config_version) throw_invalid_config_version();
    // Older releases' files are converted on reading; `target` changes only when the whole read succeeded.
    target = convert_system_config_v1_to_v2(read_legacy_system_config(document));
}

lumo::json write_system_config(const system_config& config) {
    return write_config_document(config, system_config_version);
}

std::string system_config_text(const system_config& config) { return write_system_config(config).dump(4); }

void save_system_config(const system_config& config, const std::filesystem::path& target) {
    lumo::utils::write_file_atomically(target, system_config_text(config), config_file_mode);
}

void load_system_config_file(const std::filesystem::path& file, system_config& config) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::system_category(), "open " + file.string());
    const auto document = lumo::json::parse(stream);
    read_system_config(document, config);
    adopt_config_file(config, file);
}

void save_system_config_as(system_config& config, const std::filesystem::path& target) {
    save_system_config(config, target);
    adopt_config_file(config, target);
}

void adopt_config_file(system_config& config, const std::filesystem::path& file) {
    config.config_file = absolute_or_same(file);
}

std::error_code autostart_add_unlocked(system_config& config, std::string_view name,
                                       std::optional<std::filesystem::path> path) {
    const auto& entries = config.autostart_projects;
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; }))
        return kivoshell3::make_error_code(kivoshell3::project_errc::autostart_already_exists);
    if (path && path->empty()) path.reset();
    config.autostart_projects.push_back({std::string(name), std::move(path)});
    save_if_from_file(config);
    return {};
}

std::error_code autostart_set_unlocked(system_config& config, std::string_view name,
                                       std::optional<std::filesystem::path> path) {
    auto& entries = config.autostart_projects;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (it == entries.end()) return kivoshell3::make_error_code(kivoshell3::project_errc::autostart_not_found);
    if (path && path->empty()) path.reset();
    it->path = std::move(path);
    save_if_from_file(config);
    return {};
}

std::error_code autostart_remove_unlocked(system_config& config, std::string_view name) {
    const auto removed = std::erase_if(config.autostart_projects, [&](const auto& e) { return e.name == name; });
    if (removed == 0) return kivoshell3::make_error_code(kivoshell3::project_errc::autostart_not_found);
    save_if_from_file(config);
    return {};
}

}  // namespace lumo::kivo
