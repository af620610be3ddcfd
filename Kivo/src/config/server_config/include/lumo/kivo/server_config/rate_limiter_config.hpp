#pragma once

// The settings of one rate limit: at most `max_rate` acquisitions per window of `interval`.

#include <chrono>
#include <cstdint>
#include <limits>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::utils {

struct rate_limiter_config {
    std::uint64_t max_rate = std::numeric_limits<std::uint64_t>::max();
    std::chrono::milliseconds interval{1};

    friend bool operator==(const rate_limiter_config&, const rate_limiter_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<rate_limiter_config>) {
        namespace c = lumo::kivo::config;
        return c::members(c::required("max_rate", "maxRate", &rate_limiter_config::max_rate),
                          c::required("interval", &rate_limiter_config::interval));
    }
};

}  // namespace lumo::utils
