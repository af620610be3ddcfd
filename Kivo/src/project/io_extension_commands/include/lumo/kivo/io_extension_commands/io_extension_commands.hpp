#pragma once

// The "io_extension" command area of a project: the I/O extension definitions ("add", "set", "del", "get",
// "list"), their running sources ("load", "unload") and a look into an extension ("info", "browse",
// "namespaces", "structure_info"). Obfuscated options are shown as the placeholder, which keeps the stored value
// when it comes back in "add" or "set".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <lumo/iosdk/v2/browse_result.hpp>
#include <lumo/iosdk/v2/config/config_template.hpp>
#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

class Project;

using extension_project_lookup = std::function<std::shared_ptr<Project>(api::project_services&)>;

// Registers the makers of the "io_extension" commands of project trees.
void register_io_extension_commands(command_registry& registry, extension_project_lookup lookup);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

// "lumo:kivo:api:io_extension".
enum class io_extension_api_errc : int {
    success = 0,
    not_found = 1,
    already_exists = 2,
    failed_to_load = 3,
    too_many_parameters = 4,
    not_supported = 5,
    not_loaded = 6,
};
const std::error_category& io_extension_error_category() noexcept;
std::error_code make_error_code(io_extension_api_errc e) noexcept;

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::io_extension_api_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::io_extension {

namespace sdk = iosdk::v2;

struct get_result {
    std::string name;
    std::string shared_library;
    sdk::config::store config;
    bool enabled = true;
};

struct set_parameter {
    std::string name;
    std::optional<std::string> shared_library;
    std::optional<sdk::config::store> config;
    std::optional<bool> enabled;
};

struct load_parameter {
    std::string name;
    bool force = false;  // read, never consulted
};

struct info_parameter {
    std::optional<std::string> name;
    std::optional<std::string> shared_library;
    std::optional<sdk::config::store> config;
};
struct namespaces_parameter : info_parameter {};

struct browse_parameter : info_parameter {
    sdk::plc_identifier node_id;
};

struct info_result {
    std::string name;
    sdk::io_version version;
    std::string display_name;
    std::string description;
    std::uint32_t features = 0;
    sdk::connectivity_state connectivity_state = sdk::connectivity_state::disconnected;
    sdk::config::config_template config_template;
};

struct list_result {
    std::int64_t total_count = 0;
    std::vector<get_result> io_extensions;
};

struct namespaces_result {
    std::vector<sdk::namespace_info> namespaces;
};

// Results of "browse" and "structure_info".
struct browse_nodes {
    sdk::browse_result nodes;
};
struct structure_result {
    sdk::io_structure_type structure;
};

// The parameter of "structure_info".
struct data_type_parameter {
    sdk::io_data_type type;
};

lumo::serialization::read_status deserialize(const lumo::json& j, get_result& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, load_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, info_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, namespaces_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, browse_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, data_type_parameter& t,
                                             lumo::serialization::deserialization_context& ctx);

void to_json(lumo::json& j, const get_result& v);
void to_json(lumo::json& j, const list_result& v);
void to_json(lumo::json& j, const info_result& v);
void to_json(lumo::json& j, const namespaces_result& v);
void to_json(lumo::json& j, const browse_nodes& v);
void to_json(lumo::json& j, const structure_result& v);
// The feature bits as names, lowest first; throws serialization_error for a bit without a name.
lumo::json features_json(std::uint32_t features);
lumo::json config_template_json(const sdk::config::config_template& tpl);

#define LUMO_IO_EXTENSION_HANDLER(NAME, PARAMETER, RESULT)                                      \
    struct NAME {                                                                               \
        using parameter_type = PARAMETER;                                                       \
        using result_type = RESULT;                                                             \
        std::weak_ptr<Project> project;                                                         \
        void operator()(const api::request_context& ctx, PARAMETER&& parameter, RESULT& result, \
                        error_code& error) const;                                               \
    };

LUMO_IO_EXTENSION_HANDLER(add_handler, get_result, std::string)
LUMO_IO_EXTENSION_HANDLER(del_handler, std::string, api::no_result_t)
LUMO_IO_EXTENSION_HANDLER(get_handler, std::string, get_result)
LUMO_IO_EXTENSION_HANDLER(list_handler, filter_parameters, list_result)
LUMO_IO_EXTENSION_HANDLER(load_handler, load_parameter, api::no_result_t)
LUMO_IO_EXTENSION_HANDLER(set_handler, set_parameter, api::no_result_t)
LUMO_IO_EXTENSION_HANDLER(unload_handler, std::string, api::no_result_t)
LUMO_IO_EXTENSION_HANDLER(info_handler, info_parameter, info_result)
LUMO_IO_EXTENSION_HANDLER(browse_handler, browse_parameter, browse_nodes)
LUMO_IO_EXTENSION_HANDLER(namespaces_handler, namespaces_parameter, namespaces_result)
LUMO_IO_EXTENSION_HANDLER(structure_info_handler, data_type_parameter, structure_result)

#undef LUMO_IO_EXTENSION_HANDLER

}  // namespace lumo::kivo::kivoshell3::io_extension
