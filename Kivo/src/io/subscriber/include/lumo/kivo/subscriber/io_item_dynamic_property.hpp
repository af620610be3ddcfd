#pragma once

#include <cstdint>

namespace lumo::kivo {

// What a notification about an item concerns: its value (0) or one of its dynamic properties.
enum class io_item_dynamic_property : std::int32_t {
    value = 0,
    display_min = 1,
    display_max = 2,
    display_trend_min = 3,
    display_trend_max = 4,
    stepsize = 5,
    prewarn_min = 6,
    prewarn_max = 7,
    warn_min = 8,
    warn_max = 9,
    tolerance_lower = 10,
    tolerance_upper = 11,
};

inline constexpr std::int32_t io_item_dynamic_property_count = 12;

}  // namespace lumo::kivo
