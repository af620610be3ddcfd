#pragma once

#include <cstdint>

#include <lumo/iosdk/v2/detail/revision.hpp>

namespace lumo::iosdk::v2 {

// The declared type of a value, item or structure member.
struct io_data_type {
    enum basic_types : std::uint32_t {
        empty = 0,
        boolean = 1,
        u8 = 2,
        u16 = 3,
        u32 = 4,
        u64 = 5,
        i8 = 6,
        i16 = 7,
        i32 = 8,
        i64 = 9,
        float_ = 10,
        double_ = 11,
        string = 12,
        object = 13,
        variant = 14,
    };

    enum array_types : std::uint32_t {
        scalar = 0,
        array = 1,
        vector = 2,
    };

    std::uint32_t type = empty;
    std::uint64_t extended_type = 0;
    std::uint32_t array_type = scalar;
    std::uint64_t array_size = 0;

    constexpr bool is_array() const noexcept { return array_type != scalar; }

    // Identical when all four fields are equal.
    friend constexpr bool operator==(const io_data_type& a, const io_data_type& b) noexcept {
        return a.type == b.type && a.extended_type == b.extended_type && a.array_type == b.array_type &&
               a.array_size == b.array_size;
    }
};

static_assert(sizeof(io_data_type) == 32);

}  // namespace lumo::iosdk::v2
