#pragma once

// The settings of one rate limit: at most `max_rate` acquisitions per window of `interval`.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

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

namespace lumo::kivo::config {

// A window has to be positive, and its end (start + interval in nanoseconds, signed 64-bit) representable:
// other intervals are refused when the configuration is read.
template <>
struct value_io<lumo::utils::rate_limiter_config> {
    static constexpr std::int64_t max_interval_ms = std::numeric_limits<std::int64_t>::max() / 1000000 / 2;

    static read_status read(const lumo::json& j, lumo::utils::rate_limiter_config& target,
                            deserialization_context& ctx) {
        lumo::utils::rate_limiter_config value;
        const read_status status = lumo::serialization::read_record(
            j, value, member_table_of<lumo::utils::rate_limiter_config>, ctx, read_by_value_io);
        if (!status) return status;
        if (value.interval.count() <= 0 || value.interval.count() > max_interval_ms)
            return read_status::invalid_value("an interval of 1 to 4611686018427 milliseconds");
        target = value;
        return status;
    }
    static void write(lumo::json& j, const lumo::utils::rate_limiter_config& value) {
        constexpr auto& table = member_table_of<lumo::utils::rate_limiter_config>;
        j = lumo::json::object();
        std::apply(
            [&](const auto&... entries) {
                (write_value(j[std::string(entries.key(table.style))], value.*(entries.member)), ...);
            },
            table.fields);
    }
};

}  // namespace lumo::kivo::config
