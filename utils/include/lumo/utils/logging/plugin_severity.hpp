#pragma once

// Plug-ins report log records on a 0..7 severity scale (trace, debug, info, two warning steps, error, two
// critical steps); the server log has fewer levels.

#include <cstdint>

#include <spdlog/common.h>

namespace lumo::utils {

// The server log level of a plug-in severity; an unknown severity counts as info.
inline spdlog::level::level_enum level_of_plugin_severity(std::uint32_t severity) noexcept {
    switch (severity) {
        case 0:
            return spdlog::level::trace;
        case 1:
            return spdlog::level::debug;
        case 3:
        case 4:
            return spdlog::level::warn;
        case 5:
            return spdlog::level::err;
        case 6:
        case 7:
            return spdlog::level::critical;
        default:
            return spdlog::level::info;
    }
}

}  // namespace lumo::utils
