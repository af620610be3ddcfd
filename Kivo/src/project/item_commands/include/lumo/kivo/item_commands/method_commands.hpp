#pragma once

// The "method" command area of a project: method.add, method.del, method.get, method.list and method.set over
// the item manager's method definitions. None of them writes an audit record or touches the I/O server.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/item_commands/item_manager.hpp>
#include <lumo/kivo/list_query/list_query.hpp>

namespace lumo::kivo {

class Project;

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

// "lumo:kivo:api:method".
enum class method_errc : int { success = 0, not_found = 1, already_exists = 2 };
const std::error_category& method_error_category() noexcept;
std::error_code make_error_code(method_errc e) noexcept;

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::method_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::method {

struct set_parameter : method_info_set {
    std::string alias;
};
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct list_result {
    std::int64_t total_count = 0;
    std::vector<method_info> methods;
};
void to_json(lumo::json& j, const list_result& value);

struct add_handler {
    using parameter_type = method_info;
    using result_type = std::string;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context&, method_info&& info, std::string& result, std::error_code& ec) const;
};

struct del_handler {
    using parameter_type = std::string;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context&, std::string&& alias, api::no_result_t&, std::error_code& ec) const;
};

struct get_handler {
    using parameter_type = std::string;
    using result_type = method_info;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context&, std::string&& alias, method_info& result, std::error_code& ec) const;
};

struct list_handler {
    using parameter_type = filter_parameters;
    using result_type = list_result;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context&, filter_parameters&& parameters, list_result& result,
                    std::error_code& ec) const;
};

struct set_handler {
    using parameter_type = set_parameter;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context&, set_parameter&& parameter, api::no_result_t&,
                    std::error_code& ec) const;
};

// Adds the five makers to the registry; `lookup` finds the project behind a project tree's services.
void register_commands(command_registry& registry,
                       std::function<std::shared_ptr<Project>(api::project_services&)> lookup);

}  // namespace lumo::kivo::kivoshell3::method
