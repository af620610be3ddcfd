#include <lumo/kivo/project_files/initial_user_config.hpp>

namespace lumo::kivo {

initial_user_config initial_user_config::from_json(const lumo::json& j) {
    return read_config_document<initial_user_config>(j, 0);
}

lumo::json initial_user_config::to_json(const initial_user_config& value) { return write_config_document(value, 0); }

}  // namespace lumo::kivo
