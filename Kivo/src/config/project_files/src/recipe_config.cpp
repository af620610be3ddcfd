#include <lumo/kivo/project_files/recipe_config.hpp>

namespace lumo::kivo {

namespace ser = lumo::serialization;
using metadata_map = recipe_config::recipe_template_t::metadata_map;
using metadata_t = recipe_config::recipe_template_t::metadata_t;

// A value that is not an object leaves the map as it was; otherwise every member becomes a fresh field.
ser::read_status deserialize(const lumo::json& j, metadata_map& target, ser::deserialization_context& ctx) {
    if (!j.is_object()) return ser::read_status::invalid_type({});
    target.clear();
    for (const auto& [key, value] : j.get_ref<const lumo::json::object_t&>()) {
        auto& field = target[key];
        const auto status = config::read_value(value, field, ctx);
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(metadata_t), status.expected, value.type_name(), nullptr);
            return status;
        }
    }
    return {};
}

void to_json(lumo::json& j, const metadata_map& value) {
    j = lumo::json::object();
    for (const auto& [key, field] : value) config::write_value(j[key], field);
}

recipe_config recipe_config::from_json(const lumo::json& j) { return read_config_document<recipe_config>(j, 0); }

lumo::json recipe_config::to_json(const recipe_config& value) { return write_config_document(value, 0); }

}  // namespace lumo::kivo
