#pragma once

// SDK values to and from JSON.
//
// Reading takes any JSON value without knowing the type it is meant to have: null -> empty, booleans,
// signed integers -> 64-bit signed, unsigned integers -> 64-bit unsigned, floats -> double, strings,
// objects -> io_object (members in key order), arrays -> array of io_value (never narrowed to a typed
// array). Callers convert the result with the SDK's own conversions.

#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::serialization {

read_status deserialize(const json& j, iosdk::v2::io_value& target, deserialization_context& ctx);

}  // namespace lumo::serialization

namespace lumo::iosdk::v2 {

void to_json(lumo::json& j, const io_value& value);
void to_json(lumo::json& j, const io_object& object);

}  // namespace lumo::iosdk::v2

namespace lumo::serialization {

using iosdk::v2::to_json;

}  // namespace lumo::serialization
