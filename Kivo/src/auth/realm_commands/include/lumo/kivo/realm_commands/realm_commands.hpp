#pragma once

// The "auth_realm" command area of a project: its configured authentication realms ("add", "set", "del", "get",
// "list"), the running ones ("load", "unload") and a look into a realm plug-in ("info"). Protected options are
// stored obfuscated, handed to the running realm in plain form and shown to clients as the placeholder, which
// keeps the stored value when it comes back in "set".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

class authentication_manager;
struct shared_extension_config;
struct option_cipher;

// What the realm commands use of one project.
struct realm_project {
    std::shared_ptr<shared_extension_config> config;               // "authentication_realms" and its mutex
    std::function<authentication_manager*()> manager;              // null once the project is gone
    std::function<std::shared_ptr<const option_cipher>()> cipher;  // the installation's option protection
    std::function<void()> mark_dirty;                              // schedules the save of "extensions.json"
};

using realm_project_lookup = std::function<realm_project(api::project_services&)>;

// Registers the makers of the "auth_realm" commands of project trees.
void register_realm_commands(command_registry& registry, realm_project_lookup lookup);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::auth_realm {

namespace sdk = iosdk::v2;

struct get_result {
    std::string name;
    std::string display_name;
    std::string shared_library;
    sdk::config::store config;
    bool enabled = true;
    std::optional<std::string> description;
    std::int64_t priority = 0;
    bool can_create_initial_user = false;
};

struct set_parameter {
    std::string name;
    std::optional<std::string> display_name;
    std::optional<std::string> shared_library;
    std::optional<sdk::config::store> config;
    std::optional<bool> enabled;
    std::optional<std::string> description;
    std::optional<std::int64_t> priority;
    std::optional<bool> can_create_initial_user;
};

struct list_result {
    std::int64_t total_count = 0;
    std::vector<get_result> auth_realms;
};

struct info_parameter {
    std::optional<std::string> name;
    std::optional<std::string> shared_library;
    std::optional<sdk::config::store> config;
};

struct load_parameter {
    std::string realm_name;
};

struct info_result {
    std::string name;
    sdk::io_version version;
    std::string display_name;
    std::string description;
    sdk::utility::enum_bitset<sdk::auth_features> features;
    sdk::connectivity_state connectivity_state = sdk::connectivity_state::disconnected;
    sdk::config::config_template config_template;
};

lumo::serialization::read_status deserialize(const lumo::json& j, get_result& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, info_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, load_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);

void to_json(lumo::json& j, const get_result& v);
void to_json(lumo::json& j, const list_result& v);
void to_json(lumo::json& j, const info_result& v);

#define LUMO_AUTH_REALM_HANDLER(NAME, PARAMETER, RESULT)                                        \
    struct NAME {                                                                               \
        using parameter_type = PARAMETER;                                                       \
        using result_type = RESULT;                                                             \
        realm_project project;                                                                  \
        void operator()(const api::request_context& ctx, PARAMETER&& parameter, RESULT& result, \
                        error_code& error) const;                                               \
    };

LUMO_AUTH_REALM_HANDLER(add_handler, get_result, api::no_result_t)
LUMO_AUTH_REALM_HANDLER(del_handler, std::string, api::no_result_t)
LUMO_AUTH_REALM_HANDLER(get_handler, std::string, get_result)
LUMO_AUTH_REALM_HANDLER(set_handler, set_parameter, api::no_result_t)
LUMO_AUTH_REALM_HANDLER(list_handler, filter_parameters, list_result)
LUMO_AUTH_REALM_HANDLER(info_handler, info_parameter, info_result)
LUMO_AUTH_REALM_HANDLER(load_handler, load_parameter, api::no_result_t)
LUMO_AUTH_REALM_HANDLER(unload_handler, std::string, api::no_result_t)

#undef LUMO_AUTH_REALM_HANDLER

}  // namespace lumo::kivo::kivoshell3::auth_realm
