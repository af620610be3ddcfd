#pragma once

// Record of a project's "alarms.json": the configured alarms, each with the condition on an item that
// raises it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/access/access_config.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/event_config.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

struct alarm_config_tag;
template <>
struct versioned_config_storage<alarm_config_tag, 0> {
    struct type {
        std::filesystem::path config_file;

        struct alarm_t {
            enum class type_t : std::int32_t { value = 0, conditional = 1, bitwise = 2, watchdog = 3 };
            enum class severity_t : std::uint8_t { info = 0, warning = 1, alarm = 2 };

            // The item written when the alarm becomes active or inactive.
            struct output_item_t {
                std::string item_alias;
                iosdk::v2::io_value value_active;
                iosdk::v2::io_value value_inactive;

                friend bool operator==(const output_item_t&, const output_item_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<output_item_t>) {
                    namespace c = config;
                    return c::members(c::required("item_alias", "itemAlias", &output_item_t::item_alias),
                                      c::required("value_active", "valueActive", &output_item_t::value_active),
                                      c::required("value_inactive", "valueInactive", &output_item_t::value_inactive));
                }
            };

            std::uint32_t index = 0;
            type_t type = type_t::value;
            std::uint32_t group = 0;
            severity_t severity = severity_t::alarm;
            event_config condition;
            bool acknowledgeable = false;
            bool historic = false;
            bool enabled = true;
            std::vector<std::string> context_items;
            string_key_map<iosdk::v2::io_value> attributes;
            std::optional<std::string> status_item;
            std::optional<output_item_t> output_item;
            std::optional<std::string> description;

            friend bool operator==(const alarm_t&, const alarm_t&) = default;

            friend constexpr auto serialization_names(lumo::serialization::type_tag<type_t>) noexcept {
                namespace s = lumo::serialization;
                return s::enum_names(
                    s::value_name(type_t::value, "value"), s::value_name(type_t::conditional, "conditional"),
                    s::value_name(type_t::bitwise, "bitwise"), s::value_name(type_t::watchdog, "watchdog"));
            }
            friend constexpr auto serialization_names(lumo::serialization::type_tag<severity_t>) noexcept {
                namespace s = lumo::serialization;
                return s::enum_names(s::value_name(severity_t::info, "info"),
                                     s::value_name(severity_t::warning, "warning"),
                                     s::value_name(severity_t::alarm, "alarm"));
            }
            friend constexpr auto config_members(lumo::serialization::type_tag<alarm_t>) {
                namespace c = config;
                using a = alarm_t;
                return c::members(
                    c::required("index", &a::index), c::required("type", &a::type), c::keeps("group", &a::group),
                    c::required("severity", &a::severity), c::required("condition", &a::condition),
                    c::keeps("acknowledgeable", &a::acknowledgeable), c::keeps("historic", &a::historic),
                    c::keeps("enabled", &a::enabled), c::keeps("context_items", "contextItems", &a::context_items),
                    c::keeps("attributes", &a::attributes), c::emptied("status_item", "statusItem", &a::status_item),
                    c::emptied("output_item", "outputItem", &a::output_item),
                    c::emptied("description", &a::description));
            }
        };

        std::vector<alarm_t> alarms;

        friend bool operator==(const type& a, const type& b) { return a.alarms == b.alarms; }
        friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
            namespace c = config;
            return c::members(c::keeps("alarms", &type::alarms));
        }
    };

    // Reads "alarms.json" into a fresh record without alarms. Throws std::runtime_error "Invalid
    // configuration version" for a version other than 0, `exception_with_context` for anything else.
    static type from_json(const lumo::json& document);
    // The whole document with "version" 0; throws `serialization_error` for an unnamed enum value.
    static void to_json(const type& record, lumo::json& document);
};

using alarm_config = versioned_config_storage<alarm_config_tag, 0>::type;

}  // namespace lumo::kivo
