#pragma once

// "items.json": the project's items, I/O methods and simulated variables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/container/set.hpp>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/event_config.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>

namespace lumo::kivo {

// Attribute name to value; read from a JSON object whose members become the attributes.
struct attribute_map : std::unordered_map<std::string, iosdk::v2::io_value> {
    using std::unordered_map<std::string, iosdk::v2::io_value>::unordered_map;
};
lumo::serialization::read_status deserialize(const lumo::json& j, attribute_map& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const attribute_map& value);

struct item_config {
    struct item_t {
        struct update_function_t {
            // Values 1 to 4 have no name and cannot be written.
            enum class type_t : std::uint32_t { noop = 0, min = 5, max = 6, copy = 7 };

            type_t type = type_t::noop;
            std::optional<std::string> parameter;

            friend bool operator==(const update_function_t&, const update_function_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<update_function_t>) {
                using namespace lumo::kivo::config;
                return members(required("type", &update_function_t::type),
                               emptied("parameter", &update_function_t::parameter));
            }
            friend constexpr auto serialization_names(lumo::serialization::type_tag<type_t>) {
                namespace s = lumo::serialization;
                return s::enum_names(s::value_name(type_t::noop, "noop"), s::value_name(type_t::noop, "nop"),
                                     s::value_name(type_t::min, "min"), s::value_name(type_t::max, "max"),
                                     s::value_name(type_t::copy, "copy"));
            }
        };

        // A number, or the alias of the item whose value is the bound.
        using limit_value = std::variant<std::int64_t, std::uint64_t, double, std::string>;
        using transform_value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;
        using unit_value = std::variant<std::monostate, std::int64_t, std::string>;

        struct limits_t {
            limit_value lower{std::int64_t{0}};
            limit_value upper{std::int64_t{0}};

            friend bool operator==(const limits_t&, const limits_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<limits_t>) {
                using namespace lumo::kivo::config;
                return members(required("lower", &limits_t::lower), required("upper", &limits_t::upper));
            }
        };

        struct linear_transform_t {
            transform_value reference;
            transform_value offset;
            transform_value multiplicator;

            friend bool operator==(const linear_transform_t&, const linear_transform_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<linear_transform_t>) {
                using namespace lumo::kivo::config;
                return members(required("reference", &linear_transform_t::reference),
                               required("offset", &linear_transform_t::offset),
                               required("multiplicator", &linear_transform_t::multiplicator));
            }
        };

        struct tolerance_t {
            linear_transform_t lower;
            linear_transform_t upper;

            friend bool operator==(const tolerance_t&, const tolerance_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<tolerance_t>) {
                using namespace lumo::kivo::config;
                return members(required("lower", &tolerance_t::lower), required("upper", &tolerance_t::upper));
            }
        };

        struct flags_t {
            bool discrete = false;
            bool auditable = false;

            friend bool operator==(const flags_t&, const flags_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<flags_t>) {
                using namespace lumo::kivo::config;
                return members(keeps("discrete", &flags_t::discrete), keeps("auditable", &flags_t::auditable));
            }
        };

        // A lock of the item: the event record's members and "lock_all" in one JSON object.
        struct lock_event_t : event_config {
            bool lock_all = false;

            friend bool operator==(const lock_event_t&, const lock_event_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<lock_event_t>) {
                using namespace lumo::kivo::config;
                return std::apply(
                    [](auto... base) {
                        return members(base..., required("lock_all", "lockAll", &lock_event_t::lock_all));
                    },
                    member_table_of<event_config>.fields);
            }
        };

        std::string alias;
        iosdk::v2::plc_identifier plc_identifier;
        std::optional<std::string> property_path;
        std::string io_source;
        std::chrono::milliseconds interval{0};
        std::optional<update_function_t> update_function;
        std::optional<std::string> label;
        unit_value unit;
        std::optional<std::uint32_t> number_of_decimals;
        iosdk::v2::io_value step;
        std::optional<limits_t> display_limits;
        std::optional<limits_t> prewarn_limits;
        std::optional<limits_t> warn_limits;
        std::optional<limits_t> trend_display_limits;
        iosdk::v2::io_value recording_threshold;
        std::optional<tolerance_t> tolerances;
        std::optional<std::string> access_group;
        std::optional<std::string> description;
        attribute_map attributes;
        std::vector<lock_event_t> locks;
        flags_t flags;

        friend bool operator==(const item_t&, const item_t&) = default;

        // Reading and writing order; "flags" comes before "locks".
        friend constexpr auto config_members(lumo::serialization::type_tag<item_t>) {
            using namespace lumo::kivo::config;
            return members(
                required("alias", &item_t::alias), required("plc_identifier", "plcIdentifier", &item_t::plc_identifier),
                emptied("property_path", "propertyPath", &item_t::property_path),
                required("io_source", "ioSource", &item_t::io_source), required("interval", &item_t::interval),
                emptied("update_function", "updateFunction", &item_t::update_function),
                emptied("label", &item_t::label), keeps("unit", &item_t::unit),
                emptied("number_of_decimals", "numberOfDecimals", &item_t::number_of_decimals),
                keeps("step", &item_t::step), emptied("display_limits", "displayLimits", &item_t::display_limits),
                emptied("prewarn_limits", "prewarnLimits", &item_t::prewarn_limits),
                emptied("warn_limits", "warnLimits", &item_t::warn_limits),
                emptied("trend_display_limits", "trendDisplayLimits", &item_t::trend_display_limits),
                keeps("recording_threshold", "recordingThreshold", &item_t::recording_threshold),
                emptied("tolerances", &item_t::tolerances),
                emptied("access_group", "accessGroup", &item_t::access_group),
                emptied("description", &item_t::description), keeps("attributes", &item_t::attributes),
                keeps("flags", &item_t::flags), keeps("locks", &item_t::locks));
        }
    };

    struct method_t {
        struct flags_t {
            bool auditable = false;

            friend bool operator==(const flags_t&, const flags_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<flags_t>) {
                using namespace lumo::kivo::config;
                return members(keeps("auditable", &flags_t::auditable));
            }
        };

        std::string alias;
        iosdk::v2::plc_identifier plc_identifier;
        std::optional<iosdk::v2::plc_identifier> object_plc_identifier;
        std::string io_source;
        std::optional<std::string> access_group;
        std::optional<std::string> description;
        flags_t flags;

        friend bool operator==(const method_t&, const method_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<method_t>) {
            using namespace lumo::kivo::config;
            return members(required("alias", &method_t::alias),
                           required("plc_identifier", "plcIdentifier", &method_t::plc_identifier),
                           emptied("object_plc_identifier", "objectPlcIdentifier", &method_t::object_plc_identifier),
                           required("io_source", "ioSource", &method_t::io_source),
                           emptied("access_group", "accessGroup", &method_t::access_group),
                           emptied("description", &method_t::description), keeps("flags", &method_t::flags));
        }
    };

    struct simulation_t {
        // Values 1 and 19 have no name and cannot be written.
        enum class function_t : std::uint32_t {
            storage = 0,
            increment = 2,
            decrement = 3,
            random = 4,
            sine = 5,
            cosine = 6,
            triangle = 7,
            time = 8,
            lastalarm = 9,
            alarmcount = 10,
            usercount = 11,
            version = 12,
            alarmclass = 13,
            monoflop = 14,
            alarmclasshigh = 15,
            randomact = 16,
            ramp = 17,
            randomramp = 18,
            saw = 20,
            alarmclass2 = 21,
            randomact2 = 22,
            data_store_free_space = 23,
            connectionstatus = 24,
        };

        using parameter_value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
        using bound_value = std::variant<bool, std::int64_t, std::uint64_t, double>;

        struct limits_t {
            bound_value lower{std::int64_t{0}};
            bound_value upper{std::int64_t{0}};

            friend bool operator==(const limits_t&, const limits_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<limits_t>) {
                using namespace lumo::kivo::config;
                return members(required("lower", &limits_t::lower), required("upper", &limits_t::upper));
            }
        };

        iosdk::v2::plc_identifier plc_identifier;
        iosdk::v2::io_data_type::basic_types data_type = iosdk::v2::io_data_type::empty;
        function_t function = function_t::storage;
        std::vector<parameter_value> parameters;
        std::chrono::milliseconds interval{0};
        std::optional<limits_t> limits;
        bool persistent = false;
        iosdk::v2::io_value initial_value;
        std::optional<std::string> description;

        friend bool operator==(const simulation_t&, const simulation_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<simulation_t>) {
            using namespace lumo::kivo::config;
            return members(required("plc_identifier", "plcIdentifier", &simulation_t::plc_identifier),
                           required("data_type", "dataType", &simulation_t::data_type),
                           required("function", &simulation_t::function),
                           keeps("parameters", &simulation_t::parameters),
                           required("interval", &simulation_t::interval), emptied("limits", &simulation_t::limits),
                           keeps("persistent", &simulation_t::persistent),
                           keeps("initial_value", "initialValue", &simulation_t::initial_value),
                           emptied("description", &simulation_t::description));
        }

        friend constexpr auto serialization_names(lumo::serialization::type_tag<function_t>) {
            namespace s = lumo::serialization;
            using f = function_t;
            return s::enum_names<s::key_style::camel_case>(
                s::value_name(f::storage, "storage"), s::value_name(f::increment, "increment"),
                s::value_name(f::increment, "inc"), s::value_name(f::decrement, "decrement"),
                s::value_name(f::decrement, "dec"), s::value_name(f::random, "random"),
                s::value_name(f::random, "rand"), s::value_name(f::sine, "sine"), s::value_name(f::sine, "sin"),
                s::value_name(f::cosine, "cosine"), s::value_name(f::cosine, "cos"),
                s::value_name(f::triangle, "triangle"), s::value_name(f::saw, "saw"), s::value_name(f::time, "time"),
                s::value_name(f::lastalarm, "lastalarm"), s::value_name(f::alarmcount, "alarmcount"),
                s::value_name(f::usercount, "usercount"), s::value_name(f::version, "version"),
                s::value_name(f::alarmclass, "alarmclass"), s::value_name(f::monoflop, "monoflop"),
                s::value_name(f::alarmclasshigh, "alarmclasshigh"), s::value_name(f::randomact, "randomact"),
                s::value_name(f::ramp, "ramp"), s::value_name(f::randomramp, "randomramp"),
                s::value_name(f::alarmclass2, "alarmclass2"), s::value_name(f::randomact2, "randomact2"),
                s::value_name(f::data_store_free_space, "data_store_free_space", "dataStoreFreeSpace"),
                s::value_name(f::connectionstatus, "connectionstatus"));
        }
    };

    // Byte order of the alias: upper-case before lower-case, a prefix before its extensions.
    struct item_comparator {
        bool operator()(const item_t& a, const item_t& b) const noexcept { return a.alias < b.alias; }
    };
    struct method_comparator {
        bool operator()(const method_t& a, const method_t& b) const noexcept { return a.alias < b.alias; }
    };
    // Namespace first, then node; a part orders by kind (empty, text, number), then by its content.
    struct simulation_comparator {
        bool operator()(const simulation_t& a, const simulation_t& b) const noexcept;
    };

    std::filesystem::path config_file;  // never part of the JSON
    // Equal keys are all kept, in the order they were inserted (for a file read, the file order).
    boost::container::multiset<method_t, method_comparator> methods;
    boost::container::multiset<item_t, item_comparator> items;
    boost::container::multiset<simulation_t, simulation_comparator> simulation_variables;

    friend bool operator==(const item_config&, const item_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<item_config>) {
        using namespace lumo::kivo::config;
        return members(keeps("methods", &item_config::methods), keeps("items", &item_config::items),
                       keeps("simulation_variables", "simulationVariables", &item_config::simulation_variables));
    }

    // Version 0 only; throws std::runtime_error "Invalid configuration version" or
    // lumo::serialization::exception_with_context.
    static item_config from_json(const lumo::json& j);
    // Throws lumo::serialization::serialization_error for an enumeration value without a name.
    static lumo::json to_json(const item_config& value);
};

// Ordered definitions: each element is inserted after its equals.
template <class T, class Compare>
lumo::serialization::read_status deserialize(const lumo::json& j, boost::container::multiset<T, Compare>& target,
                                             lumo::serialization::deserialization_context& ctx) {
    if (!j.is_array())
        return lumo::serialization::read_status::invalid_type(lumo::serialization::expected_names::array);
    target.clear();
    std::size_t index = 0;
    for (const auto& element : j) {
        lumo::serialization::read_status status;
        try {
            T value{};
            status = config::read_value(element, value, ctx);
            if (status) target.insert(target.end(), std::move(value));
        } catch (...) {
            ctx.push_index_error(lumo::serialization::error_reason::exception, index, typeid(T), {},
                                 element.type_name(), std::current_exception());
            return {lumo::serialization::error_reason::exception, {}};
        }
        if (!status) {
            ctx.push_index_error(status.reason, index, typeid(T), status.expected, element.type_name(), nullptr);
            return status;
        }
        ++index;
    }
    return {};
}

template <class T, class Compare>
void to_json(lumo::json& j, const boost::container::multiset<T, Compare>& value) {
    j = lumo::json::array();
    for (const auto& element : value) {
        lumo::json item;
        config::write_value(item, element);
        j.push_back(std::move(item));
    }
}

struct item_config_tag;
template <>
struct versioned_config_storage<item_config_tag, 0> {
    using type = item_config;
};

}  // namespace lumo::kivo
