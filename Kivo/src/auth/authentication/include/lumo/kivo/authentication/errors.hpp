#pragma once

// Error codes of the authentication manager and the user-facing login refusals.

#include <system_error>

#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

enum class authentication_manager_errc : int {
    no_error = 0,
    unknown_realm = 1,
    already_exists = 2,
    realm_library_not_loaded = 3,
    no_entrypoint = 4,
    realm_init_failed = 5,
    invalid_token_claim = 6,
    // Realm and library names that could escape the plug-in directory or a realm's data area.
    invalid_realm_name = 7,
};

// "lumo:kivo:authentication_manager"
const std::error_category& authentication_manager_error_category() noexcept;
std::error_code make_error_code(authentication_manager_errc code) noexcept;

// The expected failures of the user commands, in their own category ("lumo:kivo:api:user").
enum class user_errc : int {
    success = 0,
    not_found = 1,
    already_exists = 2,
    invalid_credentials = 3,
    invalid_password_expiry_duration = 4,
    invalid_username = 5,
    weak_password = 6,
    invalid_provider = 7,
    too_many_login_attempts = 8,
    mfa_required = 9,
    invalid_mfa_session = 10,
    trusted_network_required = 11,
};

const std::error_category& user_error_category() noexcept;
std::error_code make_error_code(user_errc code) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::authentication_manager_errc> : std::true_type {};
template <>
struct std::is_error_code_enum<lumo::kivo::user_errc> : std::true_type {};
