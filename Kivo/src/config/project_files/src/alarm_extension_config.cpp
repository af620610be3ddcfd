#include <lumo/kivo/project_files/alarm_config.hpp>
#include <lumo/kivo/project_files/extension_config.hpp>

namespace lumo::kivo {

alarm_config versioned_config_storage<alarm_config_tag, 0>::from_json(const lumo::json& document) {
    return read_config_document<type>(document, 0);
}

void versioned_config_storage<alarm_config_tag, 0>::to_json(const type& record, lumo::json& document) {
    write_config_document(document, record, 0);
}

std::vector<authentication_realm_config> extension_config::default_realms() {
    authentication_realm_config realm;
    realm.name = "internal";
    realm.display_name = "Internal User Database";
    realm.library_path = "user_db_realm";
    realm.enabled = true;
    realm.description = "Authentication realm using an internal SQLite database.";
    realm.priority = 0;
    realm.can_create_initial_user = true;
    return {realm};
}

std::vector<extension_config::extension_t> extension_config::default_extensions() {
    extension_t simulation;
    simulation.name = "Internal";
    simulation.library_path = "internal:simulation";
    simulation.type = extension_t::type_t::io;
    simulation.enabled = true;
    return {simulation};
}

extension_config versioned_config_storage<extension_config_tag, 0>::from_json(const lumo::json& document) {
    return read_config_document<type>(document, 0);
}

void versioned_config_storage<extension_config_tag, 0>::to_json(const type& record, lumo::json& document) {
    write_config_document(document, record, 0);
}

}  // namespace lumo::kivo
