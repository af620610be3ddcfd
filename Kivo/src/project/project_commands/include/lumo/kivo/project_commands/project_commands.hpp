#pragma once

// The command areas "project" (list, load, unload, del, reset), "project.autostart" (add, del, get, list,
// set) of the server tree and "projectconfig" (get, set) of every project tree.
//
// Folder names that come from clients are checked with `is_valid_name` before any path is built from them:
// "project.del" and "project.reset" refuse anything that is not a direct child of the projects directory
// with 1 "not found", and reserve the name while they work so that no load of it starts meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/kivo/project_commands/project_host.hpp>
#include <lumo/kivo/project_storage/workspace_components.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo::kivoshell3 {

// Registers the makers of every command of the three areas.
void register_project_commands(command_registry& registry, project_host& host);

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::project {

// The parsed "velmo.json" of a folder; empty when it cannot be opened or is not valid JSON.
std::optional<lumo::json> read_project_description(const std::filesystem::path& folder);
// "lastEditorData"."velmo"."kivo" of the folder's "velmo.json" when that is a string; else empty.
std::string read_last_editor_version(const std::filesystem::path& folder);
// The file as standard Base64 in a JSON string; null when it cannot be opened.
lumo::json read_file_base64(const std::filesystem::path& file);
// The list entry of one folder, or null when the folder holds no project ("velmo.json" of "type" "app").
lumo::json make_project_list_entry(const project_host& host, const std::filesystem::path& folder);

struct list_handler {
    const project_host* host = nullptr;
    using result_type = std::vector<lumo::json>;
    void operator()(std::vector<lumo::json>& result, std::error_code& error) const;
};

struct load_handler {
    project_host* host = nullptr;
    using parameter_type = std::string;
    void operator()(const api::request_context& request, std::string name, api::no_result_t&,
                    std::error_code& error) const;
};

struct unload_handler {
    project_host* host = nullptr;
    using parameter_type = std::string;
    void operator()(const api::request_context& request, std::string name, api::no_result_t&,
                    std::error_code& error) const;
};

struct del_handler {
    project_host* host = nullptr;
    using parameter_type = std::string;
    void operator()(const api::request_context& request, std::string name, api::no_result_t&,
                    std::error_code& error) const;
};

struct reset_parameter {
    std::string project_name;
    workspace_component_set components;

    friend constexpr auto serialization_fields(lumo::serialization::type_tag<reset_parameter>) {
        namespace s = lumo::serialization;
        return s::record(s::required("project_name", &reset_parameter::project_name),
                         s::keeps("components", &reset_parameter::components));
    }
};

struct reset_handler {
    project_host* host = nullptr;
    using parameter_type = reset_parameter;
    void operator()(const api::request_context& request, reset_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::project

namespace lumo::kivo::kivoshell3::project::autostart {

// The configuration records' reader and writer for the records below.
using lumo::kivo::deserialize;
using lumo::kivo::to_json;

struct list_result {
    std::int64_t total_count = 0;
    std::vector<autostart_entry_t> projects;

    friend constexpr auto config_members(lumo::serialization::type_tag<list_result>) {
        namespace c = config;
        return c::members(c::keeps("total_count", &list_result::total_count),
                          c::keeps("projects", &list_result::projects));
    }
};

// The entries of `entries` that pass the filter, sorted and paged as `parameters` say.
list_result select_entries(std::vector<autostart_entry_t> entries, const filter_parameters& parameters);

struct add_handler {
    project_host* host = nullptr;
    using parameter_type = autostart_entry_t;
    void operator()(const api::request_context& request, autostart_entry_t entry, api::no_result_t&,
                    std::error_code& error) const;
};

struct del_handler {
    project_host* host = nullptr;
    using parameter_type = std::string;
    void operator()(const api::request_context& request, std::string name, api::no_result_t&,
                    std::error_code& error) const;
};

struct get_handler {
    const project_host* host = nullptr;
    using parameter_type = std::string;
    using result_type = autostart_entry_t;
    void operator()(const api::request_context& request, std::string name, autostart_entry_t& result,
                    std::error_code& error) const;
};

struct list_handler {
    const project_host* host = nullptr;
    using parameter_type = filter_parameters;
    using result_type = list_result;
    void operator()(const api::request_context& request, filter_parameters parameters, list_result& result,
                    std::error_code& error) const;
};

struct set_handler {
    project_host* host = nullptr;
    using parameter_type = autostart_entry_t;
    void operator()(const api::request_context& request, autostart_entry_t entry, api::no_result_t&,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::project::autostart

namespace lumo::kivo::kivoshell3::projectconfig {

using lumo::kivo::deserialize;
using lumo::kivo::to_json;

struct get_result {
    item_access_right_list default_item_access;
    std::vector<boost::asio::ip::address> local_ip;
    lumo::json metadata;

    friend constexpr auto config_members(lumo::serialization::type_tag<get_result>) {
        namespace c = config;
        return c::members(c::keeps("default_item_access", &get_result::default_item_access),
                          c::keeps("local_ip", &get_result::local_ip), c::keeps("metadata", &get_result::metadata));
    }
};

// Members that are missing or null are not given.
struct set_parameter {
    std::optional<item_access_right_list> default_item_access;
    std::optional<std::vector<boost::asio::ip::address>> local_ip;
    std::optional<lumo::json> metadata;

    friend constexpr auto config_members(lumo::serialization::type_tag<set_parameter>) {
        namespace c = config;
        return c::members(c::emptied("default_item_access", &set_parameter::default_item_access),
                          c::emptied("local_ip", &set_parameter::local_ip),
                          c::emptied("metadata", &set_parameter::metadata));
    }
};

struct get_handler {
    const project_configuration* project = nullptr;
    using result_type = get_result;
    void operator()(const api::request_context& request, get_result& result, std::error_code& error) const;
};

struct set_handler {
    project_configuration* project = nullptr;
    using parameter_type = set_parameter;
    void operator()(const api::request_context& request, set_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::projectconfig
