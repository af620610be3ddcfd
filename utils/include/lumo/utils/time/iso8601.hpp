#pragma once

// Date-time texts such as 2024-05-17T08:30:00.250+02:00 as instants.
//
// Accepted: year-month-day, "T" or a blank, hour:minutes:seconds, an optional fraction (up to seven
// digits count, in 100 ns ticks) and an optional zone ("Z" or +hh:mm / -hh:mm); no zone means UTC.
// Fields need not have two digits and may carry a minus sign; out-of-range fields roll over (month 13
// is January of the next year). Instants before 1970 or after 3000 convert as -1 second.
//
// Every error throws std::system_error in the generic category (invalid_argument, or
// result_out_of_range for numbers that do not fit) with a message naming the place, e.g.
// "unexpected end of sequence after day".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>

namespace lumo::utils {

using iso8601_ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using iso8601_time_point = std::chrono::time_point<std::chrono::system_clock, iso8601_ticks>;

iso8601_time_point parse_iso8601(const char* text, std::size_t length);

// Whole seconds since 1970-01-01T00:00:00Z, rounded toward zero.
std::int64_t parse_iso8601_seconds(const char* text, std::size_t length);

}  // namespace lumo::utils
