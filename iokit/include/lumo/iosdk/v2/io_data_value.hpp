#pragma once

// A value together with the moment it was taken and a verdict on whether it can be trusted.

#include <chrono>
#include <compare>
#include <cstdint>
#include <ratio>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::iosdk::v2 {

// 100-nanosecond ticks since 1970-01-01 00:00:00 UTC; 0 means "no time". The tick count is carried in an
// explicit 64-bit duration so that dates up to the year 3000 and beyond stay representable.
class io_timestamp {
public:
    using duration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;

    constexpr io_timestamp() noexcept = default;
    constexpr explicit io_timestamp(std::int64_t ticks) noexcept : ticks_(ticks) {}
    constexpr io_timestamp(time_point t) noexcept : ticks_(t.time_since_epoch().count()) {}

    // The system clock now.
    static io_timestamp now() noexcept {
        return io_timestamp(std::chrono::time_point_cast<duration>(std::chrono::system_clock::now()));
    }

    constexpr std::int64_t ticks() const noexcept { return ticks_; }
    constexpr time_point time() const noexcept { return time_point(duration(ticks_)); }
    constexpr bool empty() const noexcept { return ticks_ == 0; }

    friend constexpr bool operator==(io_timestamp a, io_timestamp b) noexcept = default;
    friend constexpr auto operator<=>(io_timestamp a, io_timestamp b) noexcept = default;

private:
    std::int64_t ticks_ = 0;
};

static_assert(sizeof(io_timestamp) == 8);

class LUMO_IOSDK_API io_data_value {
public:
    // Good when greater than 0, bad when less than 0 (top bit set); 0 is neither.
    enum class value_quality : std::int32_t {
        good = 1,
        bad = static_cast<std::int32_t>(0x80000000u),
        bad_not_connected = static_cast<std::int32_t>(0x80000001u),
        bad_not_found = static_cast<std::int32_t>(0x80000002u),
    };

    // Empty value, timestamp 0, quality 0.
    io_data_value() noexcept = default;
    // The value is moved in; the timestamp stays 0.
    io_data_value(io_value value, value_quality quality) noexcept;
    io_data_value(io_value value, io_timestamp timestamp, value_quality quality) noexcept;

    const io_value& value() const& noexcept { return value_; }
    io_value&& value() && noexcept { return std::move(value_); }
    // Replaces the value and quality and stamps the current time.
    void value(io_value value, value_quality quality) noexcept;
    void value(io_value value, io_timestamp timestamp, value_quality quality) noexcept;

    io_timestamp timestamp() const noexcept { return timestamp_; }
    void timestamp(io_timestamp timestamp) noexcept { timestamp_ = timestamp; }
    value_quality quality() const noexcept { return quality_; }
    void quality(value_quality quality) noexcept { quality_ = quality; }

    bool good() const noexcept { return static_cast<std::int32_t>(quality_) > 0; }
    bool bad() const noexcept { return static_cast<std::int32_t>(quality_) < 0; }
    // Empty when the value's head is all zero, whatever the timestamp and quality.
    bool empty() const noexcept;

private:
    io_value value_;
    io_timestamp timestamp_;
    value_quality quality_ = static_cast<value_quality>(0);
};

// Timestamps first, then the values; qualities take no part.
LUMO_IOSDK_API bool operator==(const io_data_value& a, const io_data_value& b) noexcept;
LUMO_IOSDK_API bool operator!=(const io_data_value& a, const io_data_value& b) noexcept;
// Only the stored value takes part.
LUMO_IOSDK_API bool operator==(const io_data_value& a, const io_value& b) noexcept;
LUMO_IOSDK_API bool operator!=(const io_data_value& a, const io_value& b) noexcept;
LUMO_IOSDK_API bool operator==(const io_value& a, const io_data_value& b) noexcept;
LUMO_IOSDK_API bool operator!=(const io_value& a, const io_data_value& b) noexcept;

}  // namespace lumo::iosdk::v2
