#include <lumo/kivo/server_config/system_config_legacy.hpp>

namespace lumo::kivo {

namespace {

// The members that every version has, with the same type and meaning; a conversion copies them as they are.
template <typename From, typename To>
void copy_shared_members(const From& old, To& result) {
    result.listeners = old.listeners;
    result.runas = old.runas;
    result.log = old.log;
    result.autostart_projects = old.autostart_projects;
    result.limit_thread_pool = old.limit_thread_pool;
    result.autostart_enabled = old.autostart_enabled;
    result.reset_admin_password = old.reset_admin_password;
    result.upnp_discovery = old.upnp_discovery;
    result.update_projects = old.update_projects;
}

}  // namespace

system_config_v1 read_legacy_system_config(const lumo::json& document) {
    switch (read_config_version(document)) {
        case 0: {
            system_config_v0 old;
            read_config_body(document, old);
            return convert_system_config_v0_to_v1(old);
        }
        case 1: {
            system_config_v1 record;
            read_config_body(document, record);
            return record;
        }
        default:
            throw_invalid_config_version();
    }
}

system_config_v1 convert_system_config_v0_to_v1(const system_config_v0& old) {
    system_config_v1 result;
    copy_shared_members(old, result);
    result.authentication_realms = {default_authentication_realm()};
    result.paths.system_database = old.paths.system_database;
    result.paths.project_directory = old.paths.project_directory;
    result.paths.user_data_database = "%configpath%/userdata.sqlite";
    result.paths.legacy_config_database = old.paths.legacy_config_database;
    // Even the default path: the import skips a database that does not exist.
    result.legacy_user_database = old.paths.user_database;
    auto& settings = result.project_settings;
    settings.project_database_subdir = old.project_settings.project_database_subdir;
    settings.database_extension = old.project_settings.database_extension;
    settings.custom_database_name = old.project_settings.custom_database_name;
    settings.parallel_extension_connect = old.project_settings.parallel_extension_connect;
    settings.update_databases = old.project_settings.update_databases;
    settings.vacuum_databases = old.project_settings.vacuum_databases;
    result.io_pool_threads.reset();
    return result;
}

system_config convert_system_config_v1_to_v2(const system_config_v1& old) {
    system_config result;
    copy_shared_members(old, result);
    result.authentication_realms = old.authentication_realms;
    result.paths = old.paths;
    result.project_settings = old.project_settings;
    result.legacy_user_database = old.legacy_user_database;
    return result;
}

}  // namespace lumo::kivo
