#pragma once

// SDK value types in configuration documents.
//
// An identifier is {"node": part, "namespace": part}, each part null, a string or an unsigned integer.
// A basic value type travels by name ("i32", also read as "int"); a whole value type as
// {"type", "extended_type", "array_type", "array_size"} (these keys stay snake_case in every file).

#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo::config {

// Values of any type: null is the empty value, and every JSON value reads into some value.
template <>
struct value_io<iosdk::v2::io_value> {
    static read_status read(const lumo::json& j, iosdk::v2::io_value& target, deserialization_context& ctx) {
        return lumo::serialization::deserialize(j, target, ctx);
    }
    static void write(lumo::json& j, const iosdk::v2::io_value& value) { iosdk::v2::to_json(j, value); }
};

template <>
struct value_io<iosdk::v2::plc_identifier> {
    static read_status read(const lumo::json& j, iosdk::v2::plc_identifier& target, deserialization_context& ctx);
    static void write(lumo::json& j, const iosdk::v2::plc_identifier& value);
};

template <>
struct value_io<iosdk::v2::io_data_type::basic_types> {
    static read_status read(const lumo::json& j, iosdk::v2::io_data_type::basic_types& target,
                            deserialization_context& ctx);
    // Throws lumo::serialization::serialization_error for a value without a name.
    static void write(lumo::json& j, iosdk::v2::io_data_type::basic_types value);
};

// All parts are read before the target changes, so a failure leaves it as it was; the size survives
// only for fixed-size arrays.
template <>
struct value_io<iosdk::v2::io_data_type> {
    static read_status read(const lumo::json& j, iosdk::v2::io_data_type& target, deserialization_context& ctx);
    static void write(lumo::json& j, const iosdk::v2::io_data_type& value);
};

// A plug-in's configuration values (realms and I/O extensions alike) as the commands take and show them: a JSON
// object with one member per key, any JSON value reading as a value.
read_status read_config_store(const lumo::json& j, iosdk::v2::config::store& target, deserialization_context& ctx);
lumo::json config_store_json(const iosdk::v2::config::store& store);
lumo::json io_value_json(const iosdk::v2::io_value& value);
// A plug-in's configuration template as the commands show it: its categories with their options.
lumo::json config_template_json(const iosdk::v2::config::config_template& tpl);

}  // namespace lumo::kivo::config
