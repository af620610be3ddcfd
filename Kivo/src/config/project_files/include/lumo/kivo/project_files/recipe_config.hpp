#pragma once

// "recipes.json": the project's recipe templates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

struct recipe_config {
    struct recipe_template_t {
        struct recipe_item_t {
            std::string item_alias;
            std::int64_t rank = 0;

            friend bool operator==(const recipe_item_t&, const recipe_item_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<recipe_item_t>) {
                using namespace lumo::kivo::config;
                return members(required("item_alias", "itemAlias", &recipe_item_t::item_alias),
                               required("rank", &recipe_item_t::rank));
            }
        };

        struct metadata_t {
            // Neither converted to nor checked against the value type.
            iosdk::v2::io_value default_value;
            iosdk::v2::io_data_type value_type{};
            std::optional<std::string> label;

            friend bool operator==(const metadata_t&, const metadata_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<metadata_t>) {
                using namespace lumo::kivo::config;
                return members(keeps("default_value", "defaultValue", &metadata_t::default_value),
                               keeps("value_type", "valueType", &metadata_t::value_type),
                               emptied("label", &metadata_t::label));
            }
        };

        // Metadata key to field; read from a JSON object whose members become the fields.
        struct metadata_map : std::unordered_map<std::string, metadata_t> {
            using std::unordered_map<std::string, metadata_t>::unordered_map;
        };

        std::string template_name;
        std::vector<recipe_item_t> items;
        metadata_map metadata;
        std::optional<std::string> description;

        friend bool operator==(const recipe_template_t&, const recipe_template_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<recipe_template_t>) {
            using namespace lumo::kivo::config;
            return members(required("template_name", "templateName", &recipe_template_t::template_name),
                           keeps("items", &recipe_template_t::items), keeps("metadata", &recipe_template_t::metadata),
                           emptied("description", &recipe_template_t::description));
        }
    };

    std::filesystem::path config_file;  // never part of the JSON
    std::vector<recipe_template_t> recipe_templates;

    friend bool operator==(const recipe_config&, const recipe_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<recipe_config>) {
        using namespace lumo::kivo::config;
        return members(required("recipe_templates", "recipeTemplates", &recipe_config::recipe_templates));
    }

    // Version 0 only; throws std::runtime_error "Invalid configuration version" or
    // lumo::serialization::exception_with_context.
    static recipe_config from_json(const lumo::json& j);
    // Throws lumo::serialization::serialization_error for a value type without a name.
    static lumo::json to_json(const recipe_config& value);
};

lumo::serialization::read_status deserialize(const lumo::json& j,
                                             recipe_config::recipe_template_t::metadata_map& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const recipe_config::recipe_template_t::metadata_map& value);

struct recipe_config_tag;
template <>
struct versioned_config_storage<recipe_config_tag, 0> {
    using type = recipe_config;
};

}  // namespace lumo::kivo
