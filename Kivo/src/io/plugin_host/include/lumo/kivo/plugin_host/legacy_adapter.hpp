#pragma once

// Presents an older I/O handler library (C entry points around an opaque instance) as an io_extension, so the
// server runs it like any plug-in. The older interface knows items by name only and delivers every value, also the
// answer to a read, through one data callback; the adapter registers where an arriving value must go before each
// call and removes the registration afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <lumo/kivo/plugin_host/legacy_io_abi.h>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/kivo/io_server/io_source.hpp>
#include <lumo/kivo/plugin_host/plugin_library.hpp>
#include <lumo/utils/string_hash.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

enum class io_extension_errc : std::int32_t {
    no_error = 0,
    io_failure = 1,
    operation_not_supported = 2,
    incomplete_entrypoint = 3,
    incomplete_subscription = 4,
    api_version_outdated = 5,
    api_version_too_new = 6,
    missing_parameter = 7,
    too_many_parameters = 8,
    initialization_error = 9,
    no_info = 10,
    loader_error = 11,
    not_initialized = 12,
    already_connected = 13,
    already_exists = 14,
};
const std::error_category& io_extension_error_category() noexcept;
std::error_code make_error_code(io_extension_errc e) noexcept;
// The same codes as the plug-in interface carries them.
iosdk::v2::io_error make_io_extension_error(io_extension_errc e) noexcept;

struct legacy_io_parameter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    bool optional = false;
};

struct legacy_io_info {
    std::uint64_t interface_version = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::uint64_t version = 0;
    std::vector<legacy_io_parameter> parameters;
    std::uint64_t parameter_count = 0;
    bool without_connection_settings = false;
};

// False (target untouched) for a null record or an unknown layout; copies every text.
bool read_io_info(const IoInfo* record, legacy_io_info& target);

io_source::extension_ptr make_legacy_adapter(std::string name, plugin_library_ptr library,
                                             std::shared_ptr<spdlog::logger> logger);

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::io_extension_errc> : std::true_type {};
