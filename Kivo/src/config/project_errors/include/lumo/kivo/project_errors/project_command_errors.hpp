#pragma once

// Error codes of the project command areas ("lumo:kivo:api:project"). Success of a command is the
// default-constructed std::error_code, not value 0 of this category.

#include <system_error>

#include <lumo/utils/error_category.hpp>

namespace lumo::kivo::kivoshell3 {

enum class project_errc : int {
    no_error = 0,
    not_found = 1,
    not_loaded = 2,
    already_loaded = 3,
    failed_to_load = 4,
    autostart_already_exists = 5,
    autostart_not_found = 6,
    outdated = 7,
};

class project_error_category_type final : public utils::table_error_category {
public:
    project_error_category_type() noexcept;
};

const std::error_category& project_error_category() noexcept;
std::error_code make_error_code(project_errc value) noexcept;

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::project_errc> : std::true_type {};
