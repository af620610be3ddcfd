#pragma once

// The "workspace" command area of the server tree: new, open, recover, info, save, close and discard, each a
// thin mapping of its parameter onto one operation of the workspace manager, with one audit record of type
// "workspace" after every successful command but "info".

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/project_storage/workspace_components.hpp>
#include <lumo/kivo/workspaces/workspace_manager.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

// What the workspace commands need of the application besides the manager.
class workspace_command_host {
public:
    virtual ~workspace_command_host() = default;
    // The requesting client's address and port ("" when unknown).
    virtual std::string client_endpoint(const api::request_context& request) const = 0;
    // Writes one record into the server's audit trail: severity info, type "workspace", the given sub-type, the
    // requesting client's user and endpoint, and `data`.
    virtual void audit(const api::request_context& request, std::string_view sub_type, lumo::json data) = 0;
};

// The command results' form of a workspace record.
void to_json(lumo::json& j, const workspace_info& info);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

// "lumo:kivo:api:workspace": only `not_found` is answered (by "workspace.info").
enum class workspace_errc : int { success = 0, not_found = 1, not_loaded = 2, already_loaded = 3, failed_to_load = 4 };
const std::error_category& workspace_api_error_category() noexcept;
std::error_code make_error_code(workspace_errc e) noexcept;

// Registers the makers of the seven commands.
void register_workspace_commands(command_registry& registry, workspace_manager& manager, workspace_command_host& host);

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::workspace_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::workspace {

// A workspace's GUID as a JSON string; a text that is no GUID (or the all-ones GUID) is an invalid value.
struct guid_parameter {
    lumo::iosdk::v2::guid value;
};
lumo::serialization::read_status deserialize(const lumo::json& j, guid_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// Keys are read in this form only.
struct close_parameter {
    lumo::iosdk::v2::guid workspace_guid;
    bool merge_config = true;
    bool allow_base_guid_mismatch = false;
    workspace_component_set components{workspace_components::everything_safe};
};
lumo::serialization::read_status deserialize(const lumo::json& j, close_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct save_parameter {
    lumo::iosdk::v2::guid workspace_guid;
    bool merge_config = true;
    bool overwrite = false;
    bool allow_base_guid_mismatch = false;
    std::optional<std::string> app_name;
    workspace_component_set components{workspace_components::everything_safe};
};
lumo::serialization::read_status deserialize(const lumo::json& j, save_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct handler_base {
    workspace_manager* manager = nullptr;
    workspace_command_host* host = nullptr;
};

struct close_handler : handler_base {
    using parameter_type = close_parameter;
    void operator()(const api::request_context& request, close_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

struct discard_handler : handler_base {
    using parameter_type = guid_parameter;
    void operator()(const api::request_context& request, guid_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

struct info_handler : handler_base {
    using parameter_type = guid_parameter;
    using result_type = workspace_info;
    void operator()(const api::request_context& request, guid_parameter parameter, workspace_info& result,
                    std::error_code& error) const;
};

struct new_handler : handler_base {
    using parameter_type = std::string;
    using result_type = workspace_info;
    void operator()(const api::request_context& request, std::string name, workspace_info& result,
                    std::error_code& error) const;
};

struct open_handler : handler_base {
    using parameter_type = std::string;
    using result_type = workspace_info;
    void operator()(const api::request_context& request, std::string name, workspace_info& result,
                    std::error_code& error) const;
};

struct recover_handler : handler_base {
    using parameter_type = guid_parameter;
    using result_type = workspace_info;
    void operator()(const api::request_context& request, guid_parameter parameter, workspace_info& result,
                    std::error_code& error) const;
};

struct save_handler : handler_base {
    using parameter_type = save_parameter;
    void operator()(const api::request_context& request, save_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::workspace
