#include <lumo/kivo/server_config/project_command_errors.hpp>

#include <string>

namespace lumo::kivo::kivoshell3 {

const char* project_error_category_type::name() const noexcept { return "lumo:kivo:api:project"; }

std::string project_error_category_type::message(int value) const {
    switch (static_cast<project_errc>(value)) {
    case project_errc::no_error: return "no error";
    case project_errc::not_found: return "not found";
    case project_errc::not_loaded: return "not loaded";
    case project_errc::already_loaded: return "already loaded";
    case project_errc::failed_to_load: return "failed to load";
    case project_errc::autostart_already_exists: return "autostart already exists";
    case project_errc::autostart_not_found: return "autostart not found";
    case project_errc::outdated: return "outdated";
    }
    return "(unknown error)";
}

const std::error_category& project_error_category() noexcept {
    static const project_error_category_type category;
    return category;
}

std::error_code make_error_code(project_errc value) noexcept {
    return {static_cast<int>(value), project_error_category()};
}

} // namespace lumo::kivo::kivoshell3
