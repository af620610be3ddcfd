#pragma once

// Failures the I/O server, its sources and its items report themselves, and the category in which the host
// reports its own errors to plug-ins.

#include <cstdint>
#include <system_error>

#include <lumo/iosdk/v2/io_error.hpp>

namespace lumo::kivo {

enum class io_server_errc : std::int32_t {
    success = 0,
    not_supported = 1,
    invalid_parameter = 2,
    access_denied = 3,
    item_not_found = 4,
    method_not_found = 5,
    io_source_not_found = 6,
    invalid_internal_io_source_name = 7,
    invalid_io_source = 8,
    no_entrypoint = 9,
    not_found = 10,
    invalid_type = 11,
    already_exists = 12,
    invalid_subscription_interval = 13,
    unsupported_value = 14,
    failed_to_load = 15,
    not_writable = 16,
    partial_value = 17,
    incompatible_value = 18,
    property_path_not_traversable = 19,
    empty_property_path = 20,
    invalid_configuration = 21,
    // Used where a plug-in's own code is deliberately not passed on; it has no text of its own.
    unspecified = 0x7FFFFFFF,
};

const std::error_category& io_server_error_category() noexcept;
std::error_code make_error_code(io_server_errc e) noexcept;

// The same codes as seen by a plug-in: an io_error category with the name and texts above.
const iosdk::v2::io_error_category& io_server_io_error_category() noexcept;
iosdk::v2::io_error make_io_server_io_error(io_server_errc e) noexcept;

// "lumo:iosdk:kivo": errors the host itself reports to plug-ins (3 "invalid value type", 5 "subscription gone",
// 6 "unsupported identifier"; other values have no text).
const iosdk::v2::io_error_category& io_sdk_error() noexcept;
iosdk::v2::io_error make_io_error(std::int32_t code) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::io_server_errc> : std::true_type {};
