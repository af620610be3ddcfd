#pragma once

// The "item" command area of a project: item.add, item.del, item.get, item.set and the fragmented item.list,
// with the simulation settings of items of the built-in simulation source and the purge of every reference
// to a deleted item.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/item_commands/item_manager.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

class Project;
class VarServer;

// A project component that keeps references to items by alias and drops them when the item goes.
class item_reference_holder {
public:
    virtual ~item_reference_holder() = default;
    virtual void purge_item(std::string_view alias) = 0;
};

// What item.del purges besides the definitions, in the order it purges them; empty holders are skipped.
struct item_purge_targets {
    std::shared_ptr<item_reference_holder> recorder_configurations;
    std::shared_ptr<item_reference_holder> event_alarms;
    std::shared_ptr<item_reference_holder> statement_contexts;
    std::shared_ptr<item_reference_holder> running_recorders;
    std::shared_ptr<item_reference_holder> events;
    std::shared_ptr<item_reference_holder> recipes;
    std::shared_ptr<item_reference_holder> trends;
};

using item_project_lookup = std::function<std::shared_ptr<Project>(api::project_services&)>;
using item_purge_lookup = std::function<item_purge_targets(Project&)>;

// Registers the makers of the "item" commands of project trees.
void register_item_commands(command_registry& registry, item_project_lookup lookup, item_purge_lookup purges = {});

// The project's item manager (a view: all definitions live in the project's shared item configuration).
item_manager make_item_manager(Project& project);
// The simulation extension that the project's simulation sources share; null when none runs.
iosdk::v2::interfaces::object_ptr<VarServer> simulation_of(Project& project);
// Builds (or rebuilds) the simulated variable of one identifier from its stored definition.
void create_simulation_variable(Project& project, const iosdk::v2::plc_identifier& id, std::error_code& ec);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

// "lumo:kivo:api:item".
enum class item_errc : int {
    success = 0,
    not_found = 1,
    already_exists = 2,
    simulation_error = 3,
    invalid_simulation_server = 4,
    simulation_item_not_found = 5,
    simulation_item_already_exists = 6,
    unexpected_simulation_configuration = 7,
    missing_simulation_configuration = 8,
    source_not_found = 9,
};
const std::error_category& item_api_error_category() noexcept;
std::error_code make_error_code(item_errc e) noexcept;

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::item_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::item {

// The settings of an item's simulated variable.
struct simulation_properties {
    using argument_list = std::vector<simulation_t::parameter_value>;
    iosdk::v2::io_data_type::basic_types type = iosdk::v2::io_data_type::empty;
    simulation_t::function_t function = simulation_t::function_t::storage;
    std::variant<std::monostate, std::string, argument_list> param;
    std::optional<iosdk::v2::io_value> min;
    std::optional<iosdk::v2::io_value> max;
    iosdk::v2::io_value value;
    bool persistent = false;
};

// One item: the result of item.get, the parameter of item.add and an entry of item.list.
struct get_result : item_info {
    std::optional<simulation_properties> simulation;
};

// The parameter of item.set.
struct set_parameter : item_change {
    std::string alias;
    std::optional<simulation_properties> simulation;
};

struct list_result {
    std::int64_t total_count = 0;
    std::vector<get_result> items;
};

lumo::serialization::read_status deserialize(const lumo::json& j, get_result& target,
                                             lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const item_info& value);
void to_json(lumo::json& j, const get_result& value);
void to_json(lumo::json& j, const list_result& value);

// The arguments of a simulation function as item.get shows them: one text, "," between the arguments.
std::string arguments_text(const std::vector<simulation_t::parameter_value>& arguments);

struct add_handler {
    using parameter_type = get_result;
    using result_type = std::string;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, get_result&& parameter, std::string& result,
                    error_code& error) const;
};

struct del_handler {
    using parameter_type = std::string;
    std::weak_ptr<Project> project;
    item_purge_lookup purges;
    void operator()(const api::request_context& ctx, std::string&& alias, api::no_result_t&, error_code& error) const;
};

struct get_handler {
    using parameter_type = std::string;
    using result_type = get_result;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, std::string&& alias, get_result& result, error_code& error) const;
};

struct set_handler {
    using parameter_type = set_parameter;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, set_parameter&& parameter, api::no_result_t&,
                    error_code& error) const;
};

// The state of one item.list request: the whole answer, handed out 1000 entries per fragment.
class list_handler {
public:
    static constexpr std::size_t fragment_size = 1000;

    explicit list_handler(std::weak_ptr<Project> project) : project_(std::move(project)) {}
    void prepare(const filter_parameters& parameters, std::error_code& ec);
    // Fills one fragment; true when more follow.
    bool next_fragment(list_result& result);

private:
    std::weak_ptr<Project> project_;
    std::int64_t total_count_ = 0;
    std::vector<get_result> items_;
    std::size_t cursor_ = 0;
};

// Fills `simulation` from the simulated variable of the item's identifier, if there is one.
void fill_simulation(Project& project, get_result& entry);

}  // namespace lumo::kivo::kivoshell3::item
