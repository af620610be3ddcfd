#pragma once

// Error codes of the JSON API framework ("lumo:kivo:api:generic").
//
// Clients receive the category name, the value and the message of these codes in every failed response,
// so the texts are part of the protocol.

#include <cstdint>
#include <system_error>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo::api {

enum class generic_errc : int {
    no_error = 0,
    exception = 1,
    parser_error = 2,
    not_found = 3,
    access_denied = 4,
    not_callable = 5,
    invalid_argument = 6,
    session_required = 7,
    invalid_session = 8,
    canceled = 9,
    client_gone = 10,
    project_gone = 11,
    busy = 12,
    missing_parameter = 13,
    invalid_parameter_type = 14,
    parameter_mutually_exclusive = 15,
    limit_required = 16,
    project_not_loaded = 17,
    system_context_required = 18,
    internal_serialization_error = 19,
    command_unavailable = 20,
    session_refresh_required = 21,
};

// Message of a value of `generic_errc`; "(unknown error)" for any other value.
const char* generic_error_message(int value) noexcept;

class generic_error_category_type final : public utils::table_error_category {
public:
    generic_error_category_type() noexcept;
};

const std::error_category& generic_error_category() noexcept;
std::error_code make_error_code(generic_errc e) noexcept;

// The same codes where they travel as SDK errors (plug-in edges, diagnostics-carrying replies).
class generic_io_error_category_type final : public iosdk::v2::io_error_category {
public:
    const char* name() const noexcept override;
    iosdk::v2::utility::string message(std::int32_t code) const noexcept override;
};

const iosdk::v2::io_error_category& generic_io_error_category() noexcept;

}  // namespace lumo::kivo::api

template <>
struct std::is_error_code_enum<lumo::kivo::api::generic_errc> : std::true_type {};
