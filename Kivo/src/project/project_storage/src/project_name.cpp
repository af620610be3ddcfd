#include <lumo/kivo/project_storage/project_name.hpp>

#include <lumo/kivo/project_errors/project_errors.hpp>

namespace lumo::kivo {

bool is_valid_name(std::string_view name) noexcept {
    if (name.empty() || name.front() == '.') return false;  // also refuses "." and ".."
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        switch (c) {
            case '/':
            case '\\':
            case '<':
            case '>':
            case ':':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::filesystem::path project_directory_of(const std::filesystem::path& projects_directory, std::string_view name,
                                           std::error_code& error) {
    error.clear();
    if (!is_valid_name(name)) {
        error = make_error_code(project_errc::invalid_name);
        return {};
    }
    // The character rules already keep the name to one element; the lexical check guards the rule itself.
    auto base = projects_directory.lexically_normal();
    if (!base.has_filename()) base = base.parent_path();
    auto folder = (base / std::filesystem::path(name)).lexically_normal();
    if (folder.parent_path() != base || folder.filename() != std::filesystem::path(name)) {
        error = make_error_code(project_errc::invalid_name);
        return {};
    }
    return folder;
}

}  // namespace lumo::kivo
