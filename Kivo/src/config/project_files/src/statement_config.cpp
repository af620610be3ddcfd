#include <lumo/kivo/project_files/statement_config.hpp>

namespace lumo::kivo {

statement_config statement_config::from_json(const lumo::json& j) {
    return read_config_document<statement_config>(j, 0);
}

lumo::json statement_config::to_json(const statement_config& value) { return write_config_document(value, 0); }

}  // namespace lumo::kivo
