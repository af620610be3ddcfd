#include <lumo/kivo/project_errors.hpp>

#include <string>

namespace lumo::kivo {

const char* project_error_category_type::name() const noexcept { return "lumo:kivo:project"; }

std::string project_error_category_type::message(int value) const {
  switch (static_cast<project_errc>(value)) {
    case project_errc::no_error: return "no error";
    case project_errc::not_found: return "not found";
    case project_errc::in_use: return "in use";
    case project_errc::project_database_configuration_failed: return "project database configuration failed";
    case project_errc::hmi_database_configuration_failed: return "hmi database configuration failed";
    // The spelling is part of the texts clients already see.
    case project_errc::user_database_configuration_failed: return "user datbase configuration failed";
    case project_errc::custom_database_configuration_failed: return "custom database configuration failed";
    case project_errc::project_database_integrity_check_failed: return "integrity check for project database failed";
    case project_errc::user_database_integrity_check_failed: return "integrity check for user database failed";
    case project_errc::project_database_update_failed: return "failed to update project database";
    case project_errc::hmi_database_update_failed: return "failed to update hmi database";
    case project_errc::database_statements_preparation_failed: return "unable to prepare database statements";
    case project_errc::invalid_name: return "invalid name";
    case project_errc::user_database_update_failed: return "failed to update user database";
    case project_errc::user_migration_failed: return "user migration failed";
    case project_errc::dataset_upgrade: return "dataset upgrade";
    case project_errc::authentication_realm: return "authentication realm";
    case project_errc::integrity_checks: return "integrity checks";
    case project_errc::exception: return "exception";
  }
  return "(unknown error)";
}

const std::error_category& project_error_category() noexcept {
  static const project_error_category_type instance;
  return instance;
}

std::error_code make_project_error_code(int value) noexcept { return {value, project_error_category()}; }

std::error_code make_error_code(project_errc e) noexcept { return make_project_error_code(static_cast<int>(e)); }

}  // namespace lumo::kivo
