#pragma once

// Error codes of project handling and of the project's databases ("lumo:kivo:project").

#include <climits>
#include <system_error>

#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

enum class project_errc : int {
    no_error = 0,
    not_found = 1,
    in_use = 2,
    project_database_configuration_failed = 3,
    hmi_database_configuration_failed = 4,
    user_database_configuration_failed = 5,
    custom_database_configuration_failed = 6,
    project_database_integrity_check_failed = 7,
    user_database_integrity_check_failed = 8,
    project_database_update_failed = 9,
    hmi_database_update_failed = 10,
    database_statements_preparation_failed = 11,
    invalid_name = 12,
    user_database_update_failed = 13,
    user_migration_failed = 14,
    dataset_upgrade = 15,
    authentication_realm = 16,
    integrity_checks = 17,
    exception = INT_MAX,
};

class project_error_category_type final : public utils::table_error_category {
public:
    project_error_category_type() noexcept;
};

const std::error_category& project_error_category() noexcept;
std::error_code make_project_error_code(int value) noexcept;
std::error_code make_error_code(project_errc e) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::project_errc> : std::true_type {};
