#pragma once

// The live bound of a tolerance side: offset_abs + value * (offset_rel + 1), computed in the kinds of the operands
// (an integer bound stays an integer of the proper width and signedness, binary32 stays binary32), with the
// timestamp and quality the bound carries.

#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::kivo::detail {

// offset_abs + value * (offset_rel + 1) in the common kinds of each step; empty when an operand holds no number.
// Integer steps wrap in the step's width; float steps round after each operation (no fused multiply-add).
iosdk::v2::io_value tolerance_bound_value(const iosdk::v2::io_value& value, const iosdk::v2::io_value& offset_abs,
                                          const iosdk::v2::io_value& offset_rel);

}  // namespace lumo::kivo::detail

namespace lumo::kivo::derived_values {

// The bound with the latest of the operands' timestamps; empty with quality 0x80000002 while an operand has no
// value, empty with 0x80000000 when an operand is not good or not numeric, otherwise the number with quality 1.
iosdk::v2::io_data_value compute_bound(const iosdk::v2::io_data_value& value,
                                       const iosdk::v2::io_data_value& offset_abs,
                                       const iosdk::v2::io_data_value& offset_rel);

}  // namespace lumo::kivo::derived_values
