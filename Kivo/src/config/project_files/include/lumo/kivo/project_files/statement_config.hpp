#pragma once

// "statements.json": the project's prepared SQL statements and the events that run them.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/event_config.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>

namespace lumo::kivo {

struct statement_config {
    struct statement_t {
        enum class target_database_t : std::uint32_t { hmi = 0, custom = 1, user = 2 };

        // An event of the statement: the event record's members and its own, in one JSON object.
        struct statement_event_t : event_config {
            struct context_item_t {
                std::string item_alias;
                std::string placeholder;

                friend bool operator==(const context_item_t&, const context_item_t&) = default;
                friend constexpr auto config_members(lumo::serialization::type_tag<context_item_t>) {
                    using namespace lumo::kivo::config;
                    return members(required("item_alias", "itemAlias", &context_item_t::item_alias),
                                   required("placeholder", &context_item_t::placeholder));
                }
            };

            bool edge_mode = false;
            std::vector<context_item_t> context_items;

            friend bool operator==(const statement_event_t&, const statement_event_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<statement_event_t>) {
                using namespace lumo::kivo::config;
                return std::apply(
                    [](auto... base) {
                        return members(base..., required("edge_mode", "edgeMode", &statement_event_t::edge_mode),
                                       required("context_items", "contextItems", &statement_event_t::context_items));
                    },
                    member_table_of<event_config>.fields);
            }
        };

        std::string statement_name;
        target_database_t target_database = target_database_t::hmi;
        std::string sql;
        bool deferred = false;
        std::vector<statement_event_t> conditions;
        std::optional<std::string> description;

        friend bool operator==(const statement_t&, const statement_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<statement_t>) {
            using namespace lumo::kivo::config;
            return members(required("statement_name", "statementName", &statement_t::statement_name),
                           required("target_database", "targetDatabase", &statement_t::target_database),
                           required("sql", &statement_t::sql), keeps("deferred", &statement_t::deferred),
                           required("conditions", &statement_t::conditions),
                           emptied("description", &statement_t::description));
        }

        friend constexpr auto serialization_names(lumo::serialization::type_tag<target_database_t>) {
            namespace s = lumo::serialization;
            using t = target_database_t;
            return s::enum_names(s::value_name(t::hmi, "hmi"), s::value_name(t::custom, "custom"),
                                 s::value_name(t::user, "user"));
        }
    };

    std::filesystem::path config_file;  // never part of the JSON
    std::vector<statement_t> statements;

    friend bool operator==(const statement_config&, const statement_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<statement_config>) {
        using namespace lumo::kivo::config;
        return members(required("statements", &statement_config::statements));
    }

    // Version 0 only; throws std::runtime_error "Invalid configuration version" or
    // lumo::serialization::exception_with_context.
    static statement_config from_json(const lumo::json& j);
    static lumo::json to_json(const statement_config& value);
};

struct statement_config_tag;
template <>
struct versioned_config_storage<statement_config_tag, 0> {
    using type = statement_config;
};

}  // namespace lumo::kivo
