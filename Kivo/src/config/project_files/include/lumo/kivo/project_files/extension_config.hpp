#pragma once

// Record of a project's "extensions.json": the project's authentication realms and its I/O and alarm
// extensions (plug-in instances with their option objects).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/server_config/auth_realm_config.hpp>

namespace lumo::kivo {

struct extension_config_tag;
template <>
struct versioned_config_storage<extension_config_tag, 0> {
    struct type {
        struct extension_t {
            enum class type_t : std::int32_t { alarm = 0, io = 1 };

            std::string name;
            // "internal:<name>" names an extension built into the server, anything else a plug-in library.
            std::filesystem::path library_path;
            type_t type = type_t::alarm;
            option_map configuration;
            bool enabled = true;
            std::optional<std::string> description;

            friend bool operator==(const extension_t&, const extension_t&) = default;
            friend constexpr auto serialization_names(lumo::serialization::type_tag<type_t>) noexcept {
                namespace s = lumo::serialization;
                return s::enum_names(s::value_name(type_t::alarm, "alarm"), s::value_name(type_t::io, "io"));
            }
            friend constexpr auto config_members(lumo::serialization::type_tag<extension_t>) {
                namespace c = config;
                using e = extension_t;
                return c::members(c::required("name", &e::name),
                                  c::required("library_path", "libraryPath", &e::library_path),
                                  c::required("type", &e::type), c::keeps("configuration", &e::configuration),
                                  c::keeps("enabled", &e::enabled), c::emptied("description", &e::description));
            }
        };

        // The built-in realm and the simulation source every project starts with.
        static std::vector<authentication_realm_config> default_realms();
        static std::vector<extension_t> default_extensions();

        std::filesystem::path config_file;
        std::vector<authentication_realm_config> authentication_realms = default_realms();
        std::vector<extension_t> extensions = default_extensions();

        friend bool operator==(const type& a, const type& b) {
            return a.authentication_realms == b.authentication_realms && a.extensions == b.extensions;
        }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("authentication_realms", "authenticationRealms", &type::authentication_realms),
                              c::keeps("extensions", &type::extensions));
        }
    };

    // Reads "extensions.json" into a record that starts with the default realm and extension. Throws
    // std::runtime_error "Invalid configuration version" for a version other than 0,
    // `exception_with_context` for anything else.
    static type from_json(const lumo::json& document);
    // The whole document with "version" 0; throws `serialization_error` for an unnamed enum value.
    static void to_json(const type& record, lumo::json& document);
};

using extension_config = versioned_config_storage<extension_config_tag, 0>::type;

}  // namespace lumo::kivo
