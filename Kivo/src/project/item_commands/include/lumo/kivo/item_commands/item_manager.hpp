#pragma once

// The item manager: reads and changes the item and simulation definitions of a project's shared item
// configuration in their flat API form. Every change happens under the configuration's mutex and marks
// "items.json" dirty before the mutex is released; the project writes the file after its debounce.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/io_server/io_server_host.hpp>
#include <lumo/kivo/item_commands/method_definitions.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>
#include <lumo/kivo/project_files/item_config.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

// "lumo:kivo:item": failures of the item manager's operations.
enum class item_error : int {
    success = 0,
    already_exists = 1,
    item_not_found = 2,
    attribute_not_found = 3,
    method_not_found = 4,
    simulation_variable_not_found = 5,
    too_many_references = 6,
    invalid_configuration = 7,
    invalid_property_path = 8,
};
const std::error_category& item_error_category() noexcept;
std::error_code make_error_code(item_error e) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::item_error> : std::true_type {};

namespace lumo::kivo {

using item_t = item_config::item_t;
using simulation_t = item_config::simulation_t;

// The value of one column: JSON null (undefined), text, boolean, signed, unsigned or floating point.
struct undefined_value {
    friend bool operator==(const undefined_value&, const undefined_value&) = default;
};
using column_value = std::variant<undefined_value, std::string, bool, std::int64_t, std::uint64_t, double>;
using column = std::optional<column_value>;

// The 26 scalar columns of an item in its API form.
struct item_properties {
    column property_path;
    std::optional<item_t::update_function_t::type_t> update_function;
    column update_param;
    column min, max, step, transform, unit, digits, data_type;
    column warn_min, warn_max, prewarn_min, prewarn_max, trend_min, trend_max;
    column recorder_threshold;
    column tolerance_lower, tolerance_lower_offset_abs, tolerance_lower_offset_rel;
    column tolerance_upper, tolerance_upper_offset_abs, tolerance_upper_offset_rel;
    column access_group, label, description;

    friend bool operator==(const item_properties&, const item_properties&) = default;
};

// One value column: its JSON key, the other name list filters accept, and where it lives.
struct column_descriptor {
    std::string_view key;
    std::string_view alternative;
    column item_properties::*member;
};
// The 25 value columns in declaration order ("update_function" is not among them).
std::span<const column_descriptor> value_columns() noexcept;

// An item definition in its flat API form.
struct item_info : item_properties {
    iosdk::v2::plc_identifier name;
    std::string server;
    std::chrono::milliseconds interval{0};
    bool warn_enable = false;
    bool prewarn_enable = false;
    bool auditable = false;
    bool discrete = false;
    attribute_map attributes;
    std::string alias;
    // The item's source runs a built-in extension; never written.
    bool internal_source = false;
};

// Column conversions of the API form.
std::string text_form(const column_value& v);
iosdk::v2::io_value io_value_form(const column_value& v);
item_t::limit_value limit_form(const column_value& v);
item_t::transform_value tolerance_part_form(const column_value& v);
// Throws std::out_of_range "Value too large for target type" for an unsigned value above the signed range.
item_t::unit_value unit_form(const column_value& v);
std::int64_t as_signed(std::uint64_t v);

// The simulated variable's values besides identifier, data type, function and interval.
struct simulation_settings {
    std::optional<std::vector<simulation_t::parameter_value>> parameters;
    std::optional<simulation_t::bound_value> lower;
    std::optional<simulation_t::bound_value> upper;
    std::optional<column_value> description;
    iosdk::v2::io_value initial_value;
    bool persistent = false;
};

// A change of a simulation definition; absent members stay.
struct simulation_change {
    std::optional<iosdk::v2::io_data_type::basic_types> data_type;
    std::optional<simulation_t::function_t> function;
    std::optional<std::chrono::milliseconds> interval;
    std::optional<std::vector<simulation_t::parameter_value>> parameters;
    std::optional<simulation_t::bound_value> lower;
    std::optional<simulation_t::bound_value> upper;
    std::optional<bool> persistent;
    std::optional<iosdk::v2::io_value> initial_value;
    std::optional<column_value> description;  // null removes it
};

// The members of an item change; each absent member leaves its part of the definition.
struct item_change : item_properties {
    std::optional<iosdk::v2::plc_identifier> name;
    std::optional<std::string> server;
    std::optional<std::chrono::milliseconds> interval;
    std::optional<bool> warn_enable, prewarn_enable, auditable, discrete;
    std::optional<attribute_map> attributes;
};

// Reads of the shared item configuration that other components make.
std::optional<simulation_t> get_simulation(shared_item_config& config, const iosdk::v2::plc_identifier& id,
                                           std::error_code& ec);
attribute_map get_attributes(shared_item_config& config, std::string_view alias, std::error_code& ec);
bool has_item(shared_item_config& config, std::string_view alias) noexcept;
bool has_items(shared_item_config& config, std::span<const std::string> aliases) noexcept;

class item_manager {
public:
    using mark_dirty_function = std::function<void(std::uint32_t)>;
    static constexpr std::uint32_t items_dirty_bit = 0x10;

    item_manager(std::shared_ptr<shared_item_config> items, std::shared_ptr<shared_extension_config> extensions,
                 mark_dirty_function mark_dirty, std::shared_ptr<spdlog::logger> logger);

    shared_item_config& items() const noexcept { return *items_; }

    // False with item error 8 for a property path that is not text, does not parse or selects nothing.
    bool check_property_path(const column& path, std::error_code& ec) const;
    // Throws the conversion error that storing these columns would throw ("unit" or "digits" beyond the
    // signed range), so that callers can refuse a change before they touch anything else.
    static void check_conversions(const item_properties& columns);

    void add_item(std::string_view alias, const iosdk::v2::plc_identifier& id, std::string_view source,
                  std::chrono::milliseconds interval, const item_info& properties, std::error_code& ec);
    item_info get_item(std::string_view alias, std::error_code& ec) const;
    std::vector<item_info> get_items() const;
    void set_item(std::string_view alias, const item_change& change, std::error_code& ec);
    void delete_item(std::string_view alias, std::error_code& ec);
    void clear_access_group(std::string_view group);

    // Selection, order and window of the definitions; the count of all that passed the filter.
    std::vector<item_info> list_items(kivoshell3::filter_parameters parameters, std::int64_t& total_count) const;

    void add_simulation(const iosdk::v2::plc_identifier& id, iosdk::v2::io_data_type::basic_types type,
                        simulation_t::function_t function, std::chrono::milliseconds interval,
                        const simulation_settings& settings, std::error_code& ec);
    void change_simulation(const iosdk::v2::plc_identifier& id, const simulation_change& change, std::error_code& ec);
    void set_simulation(const iosdk::v2::plc_identifier& id, iosdk::v2::io_data_type::basic_types type,
                        simulation_t::function_t function, std::chrono::milliseconds interval,
                        const simulation_settings& settings, std::error_code& ec);
    void put_simulation(const simulation_t& definition);
    void delete_simulations(const iosdk::v2::plc_identifier& id, std::error_code& ec);

    // --- I/O method definitions
    using method_t = item_config::method_t;
    using method_info = kivo::method_info;
    using method_info_set = kivo::method_info_set;
    // The rights a definition's access group grants (none: the project's default item access); the list
    // operations fill `access` with it. Without a lookup `access` stays empty.
    using access_lookup = std::function<item_access_right_list(const std::optional<std::string>& access_group)>;
    void set_access_lookup(access_lookup lookup) { access_lookup_ = std::move(lookup); }

    method_t add_method(std::string_view alias, const iosdk::v2::plc_identifier& method_name,
                        const iosdk::v2::plc_identifier& object_name, std::string_view server,
                        std::optional<std::string> access_group, std::optional<std::string> description,
                        method_info::flags_t flags, std::error_code& ec);
    std::vector<method_info> get_methods() const;
    std::vector<method_info> list_methods(const kivoshell3::filter_parameters& parameters,
                                          std::int64_t& total_count) const;
    void set_method(std::string_view alias, const method_info_set& change, std::error_code& ec);
    void delete_method(std::string_view alias, std::error_code& ec);

private:
    void mark() const;
    bool is_internal_source(std::string_view server) const;

    std::shared_ptr<shared_item_config> items_;
    std::shared_ptr<shared_extension_config> extensions_;
    mark_dirty_function mark_dirty_;
    std::shared_ptr<spdlog::logger> logger_;
    access_lookup access_lookup_;
};

// The first method definition of the alias with `access` empty; error 4 "method not found" and an empty
// record when there is none.
method_info get_method(shared_item_config& config, std::string_view alias, std::error_code& ec);

// The definition in its API form (internal source flag false).
item_info to_item_info(const item_t& definition);

}  // namespace lumo::kivo
