#pragma once

// The "accessgroup" command area (add, del, get, list, set) of a project's tree and "acl.test" of both
// trees.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/kivo/access/access_manager.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/kivo/project_files/item_config.hpp>

namespace lumo::kivo {

// What the commands need of a project, looked up once when its tree is built.
struct access_command_services {
    // The project's access manager, made when the project's tree is built; null when the project has none
    // (the accessgroup commands then answer "not found").
    std::function<std::shared_ptr<access_manager>(api::project_services&)> access_of;
    // Drops a deleted access group's name from the project's item and method definitions.
    std::function<void(api::project_services&, std::string_view group)> remove_access_group;
    // The server's command tree, for "acl.test" there; null before the server's API exists.
    std::function<const api::api_tree*()> server_tree;
    // Called after a group was added, changed or deleted (after `remove_access_group`), so that what the project
    // runs with the group's rights follows without a reload.
    std::function<void(api::project_services&, std::string_view group)> access_group_changed;
};

void register_access_commands(command_registry& registry, access_command_services services);

// Leaves every item and method definition that names `group` without an access group; true when any changed.
bool remove_access_group(item_config& items, std::string_view group);

// Who made a request, as audit records name it.
records::caller_identity caller_of(const client_context* client);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::accessgroup {

// An access group as the commands show it; also the parameter of "accessgroup.add".
struct get_result {
    std::string group;
    std::optional<std::string> comment;
    item_access_right_list access_rights;
};
using add_parameter = get_result;

struct set_parameter {
    std::string group;
    std::optional<lumo::json> comment;  // a JSON scalar, null included
    std::optional<item_access_right_list> access_rights;
};

struct list_result {
    std::int64_t total_count = 0;
    std::vector<get_result> accessgroups;
};

lumo::serialization::read_status deserialize(const lumo::json& j, get_result& target,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const get_result& value);
void to_json(lumo::json& j, const list_result& value);

// The comment of "accessgroup.set" as text: strings unchanged, booleans "1"/"0", integers in decimal,
// other numbers with six decimals, null the empty text.
std::string comment_text(const lumo::json& scalar);

// The filterable members of a listed access group.
const list_members<get_result>& list_member_table();

struct context {
    std::shared_ptr<access_manager> manager;
    api::project_services* project = nullptr;
    std::function<void(api::project_services&, std::string_view)> remove_access_group;
    std::function<void(api::project_services&, std::string_view)> access_group_changed;
    // Tells the project that the group changed, when there is one to tell.
    void changed(std::string_view group) const {
        if (project && access_group_changed) access_group_changed(*project, group);
    }
};

struct add_handler {
    context ctx;
    using parameter_type = add_parameter;
    using result_type = std::string;
    void operator()(const api::request_context& request, add_parameter&& p, std::string& result,
                    std::error_code& error) const;
};

struct del_handler {
    context ctx;
    using parameter_type = std::string;
    void operator()(const api::request_context& request, std::string&& name, api::no_result_t& result,
                    std::error_code& error) const;
};

struct get_handler {
    context ctx;
    using parameter_type = std::string;
    using result_type = get_result;
    void operator()(const api::request_context& request, std::string&& name, get_result& result,
                    std::error_code& error) const;
};

struct list_handler {
    context ctx;
    using parameter_type = filter_parameters;
    using result_type = list_result;
    void operator()(const api::request_context& request, filter_parameters&& p, list_result& result,
                    std::error_code& error) const;
};

struct set_handler {
    context ctx;
    using parameter_type = set_parameter;
    void operator()(const api::request_context& request, set_parameter&& p, api::no_result_t& result,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::accessgroup

namespace lumo::kivo::kivoshell3::trusted_network {

// One entry in its JSON form: a single address, an address range or a network, tried in that order.
struct entry_parameter {
    trusted_network_entry entry;
};
struct replace_parameter {
    trusted_network_entry to_replace;
    trusted_network_entry new_entry;
};
struct list_result {
    std::int64_t total_count = 0;
    std::vector<trusted_network_entry> trusted_networks;
};

lumo::serialization::read_status deserialize(const lumo::json& j, entry_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, replace_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const list_result& value);

struct context {
    std::shared_ptr<access_manager> manager;
    api::project_services* project = nullptr;  // its workspace flag allows preset entries to change
    bool workspace() const { return project && project->is_workspace(); }
};

// A preset entry can be added only in a workspace.
struct add_handler {
    context ctx;
    using parameter_type = entry_parameter;
    void operator()(const api::request_context& request, entry_parameter&& p, api::no_result_t& result,
                    std::error_code& error) const;
};
struct del_handler {
    context ctx;
    using parameter_type = entry_parameter;
    void operator()(const api::request_context& request, entry_parameter&& p, api::no_result_t& result,
                    std::error_code& error) const;
};
struct replace_handler {
    context ctx;
    using parameter_type = replace_parameter;
    void operator()(const api::request_context& request, replace_parameter&& p, api::no_result_t& result,
                    std::error_code& error) const;
};
struct list_handler {
    context ctx;
    using parameter_type = api::no_param_t;
    using result_type = list_result;
    void operator()(const api::request_context& request, api::no_param_t&& p, list_result& result,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::trusted_network

namespace lumo::kivo::kivoshell3::util {

// The calling client's trusted flag, fixed when it connected.
struct istrusted_handler {
    using parameter_type = api::no_param_t;
    using result_type = bool;
    void operator()(const api::request_context& request, api::no_param_t&& p, bool& result,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::util

namespace lumo::kivo::kivoshell3::acl {

struct test_parameter {
    std::string command;
};

struct test_result {
    bool accessible = false;
    std::error_code reason;
};

lumo::serialization::read_status deserialize(const lumo::json& j, test_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const test_result& value);

// Tests the tree the node belongs to: the project's, or the server's when there is no project.
struct test_handler {
    api::project_services* project = nullptr;
    std::function<const api::api_tree*()> server_tree;
    using parameter_type = test_parameter;
    using result_type = test_result;
    void operator()(const api::request_context& request, test_parameter&& p, test_result& result,
                    std::error_code& error) const;
};

// The check itself: the node of `command` for a caller in `groups`.
test_result test_access(const api::api_tree& tree, std::string_view command, const std::vector<auth_id>& groups);

}  // namespace lumo::kivo::kivoshell3::acl
