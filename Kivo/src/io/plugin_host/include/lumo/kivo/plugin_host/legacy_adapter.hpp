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
#include <lumo/kivo/io_errors/io_extension_errc.hpp>
#include <lumo/kivo/io_server/io_source.hpp>
#include <lumo/kivo/plugin_host/plugin_library.hpp>
#include <lumo/utils/string_hash.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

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
