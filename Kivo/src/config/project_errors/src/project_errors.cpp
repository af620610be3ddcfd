#include <lumo/kivo/project_errors/project_errors.hpp>

namespace lumo::kivo {

namespace {

constexpr utils::error_text messages[] = {
    {project_errc::no_error, "no error"},
    {project_errc::not_found, "not found"},
    {project_errc::in_use, "in use"},
    {project_errc::project_database_configuration_failed, "project database configuration failed"},
    {project_errc::hmi_database_configuration_failed, "hmi database configuration failed"},
    // The spelling is part of the texts clients already see.
    {project_errc::user_database_configuration_failed, "user datbase configuration failed"},
    {project_errc::custom_database_configuration_failed, "custom database configuration failed"},
    {project_errc::project_database_integrity_check_failed, "integrity check for project database failed"},
    {project_errc::user_database_integrity_check_failed, "integrity check for user database failed"},
    {project_errc::project_database_update_failed, "failed to update project database"},
    {project_errc::hmi_database_update_failed, "failed to update hmi database"},
    {project_errc::database_statements_preparation_failed, "unable to prepare database statements"},
    {project_errc::invalid_name, "invalid name"},
    {project_errc::user_database_update_failed, "failed to update user database"},
    {project_errc::user_migration_failed, "user migration failed"},
    {project_errc::dataset_upgrade, "dataset upgrade"},
    {project_errc::authentication_realm, "authentication realm"},
    {project_errc::integrity_checks, "integrity checks"},
    {project_errc::exception, "exception"},
};

}  // namespace

project_error_category_type::project_error_category_type() noexcept
    : utils::table_error_category("lumo:kivo:project", messages) {}

const std::error_category& project_error_category() noexcept {
    static const project_error_category_type instance;
    return instance;
}

std::error_code make_project_error_code(int value) noexcept { return {value, project_error_category()}; }

std::error_code make_error_code(project_errc e) noexcept { return make_project_error_code(static_cast<int>(e)); }

}  // namespace lumo::kivo
