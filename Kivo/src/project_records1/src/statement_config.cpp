#include <lumo/kivo/project_records/statement_config.hpp>

namespace lumo::kivo {

statement_config statement_config::from_json(const lumo::json& j) {
    statement_config config;
    read_config_document(j, config, 0);
    return config;
}

lumo::json statement_config::to_json(const statement_config& value) {
    return write_config_document(value, 0);
}

} // namespace lumo::kivo
