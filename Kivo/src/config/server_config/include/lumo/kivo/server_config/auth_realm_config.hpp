#pragma once

// Authentication realm entries: which realm plug-in to load, under which name, with which options. The
// same record serves the system configuration and a project's extension configuration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo {

// Options of a plug-in by option key, each an arbitrary JSON value kept as it was read. A present option
// object replaces the options whole.
struct option_map {
    std::map<std::string, lumo::json, std::less<>> values;

    friend bool operator==(const option_map&, const option_map&) = default;
};

namespace config {

template <>
struct value_io<option_map> {
    // Not an object: "invalid type" without expected text.
    static read_status read(const lumo::json& j, option_map& target, deserialization_context& ctx);
    static void write(lumo::json& j, const option_map& value);
};

}  // namespace config

struct authentication_realm_config_tag;
template <>
struct versioned_config_storage<authentication_realm_config_tag, 0> {
    struct type {
        std::filesystem::path config_file;
        std::string name;
        std::string display_name;
        std::filesystem::path library_path;
        option_map configuration;
        bool enabled = true;
        std::optional<std::string> description;
        std::int64_t priority = 0;
        bool can_create_initial_user = false;

        friend bool operator==(const type&, const type&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(
                c::required("name", &type::name), c::required("display_name", "displayName", &type::display_name),
                c::required("library_path", "libraryPath", &type::library_path),
                c::required("configuration", &type::configuration), c::keeps("enabled", &type::enabled),
                c::emptied("description", &type::description), c::keeps("priority", &type::priority),
                c::keeps("can_create_initial_user", "canCreateInitialUser", &type::can_create_initial_user));
        }
    };
};

using authentication_realm_config = versioned_config_storage<authentication_realm_config_tag, 0>::type;

// The realm every fresh system configuration lists: the built-in user database.
authentication_realm_config default_authentication_realm();

}  // namespace lumo::kivo
