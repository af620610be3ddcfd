#include <lumo/kivo/project_errors/project_command_errors.hpp>

namespace lumo::kivo::kivoshell3 {

namespace {

constexpr utils::error_text messages[] = {
    {project_errc::no_error, "no error"},
    {project_errc::not_found, "not found"},
    {project_errc::not_loaded, "not loaded"},
    {project_errc::already_loaded, "already loaded"},
    {project_errc::failed_to_load, "failed to load"},
    {project_errc::autostart_already_exists, "autostart already exists"},
    {project_errc::autostart_not_found, "autostart not found"},
    {project_errc::outdated, "outdated"},
};

}  // namespace

project_error_category_type::project_error_category_type() noexcept
    : utils::table_error_category("lumo:kivo:api:project", messages) {}

const std::error_category& project_error_category() noexcept {
    static const project_error_category_type category;
    return category;
}

std::error_code make_error_code(project_errc value) noexcept {
    return {static_cast<int>(value), project_error_category()};
}

}  // namespace lumo::kivo::kivoshell3
