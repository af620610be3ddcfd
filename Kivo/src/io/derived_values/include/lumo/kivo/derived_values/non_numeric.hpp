#pragma once

// The shared last arm of the visitors that compute on numeric values: every kind that holds no number gives an
// empty result. It sits in the I/O area because the bound arithmetic of live items needs it and I/O code may not
// reach into the data area; the events code uses it from here.

#include <cstdint>

#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::kivo::detail {

// Makes `result` an empty value (all-zero head, kind 0) for the kinds 15 to 33 (text, object, arrays). Any other
// kind index is not one a well-formed value can have and throws std::logic_error.
void empty_value_for_non_numeric(iosdk::v2::io_value& result, std::uint64_t kind);

}  // namespace lumo::kivo::detail
