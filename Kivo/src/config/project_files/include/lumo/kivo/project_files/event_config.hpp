#pragma once

// Conditions on an item's value and the event record that carries one.
//
// The event record is shared by statement events, item locks, recorder conditions and alarms; all of
// them read and write its three members ("condition", "numeric_type"/"numericType", "item") the same way.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>

namespace lumo::kivo {

// A stack program over the watched item's value: the value is on the stack before the first step,
// "push" adds a constant, operators take their operands from the stack and push their result.
class event_condition {
public:
    enum class operator_type : std::int32_t {
        noop = 0,
        push = 1,
        equal = 2,
        not_equal = 3,
        greater = 4,
        less = 5,
        greater_equal = 6,
        less_equal = 7,
        bit_and = 8,
        bit_or = 9,
        bit_xor = 10,
        bit_not = 11,
        add = 12,
        subtract = 13,
        multiply = 14,
        divide = 15,
        modulo = 16,
        isnan = 17,
        abs = 18,
    };

    struct instruction {
        operator_type op = operator_type::noop;
        // Only "push" uses its operand; every other step carries the integer 0.
        std::variant<std::int64_t, double> operand{std::int64_t{0}};

        friend bool operator==(const instruction&, const instruction&) = default;
    };

    // One "noop": a fresh event's condition.
    event_condition();
    // Checks the program by running it once; an operator that finds too few values throws
    // std::underflow_error "Stack underrun". The check only follows the stack depth, which does not
    // depend on the values, so no arithmetic (and no division by zero) happens while a project loads.
    explicit event_condition(std::vector<instruction> program);

    const std::vector<instruction>& instructions() const noexcept { return program_; }

    // JSON array form; a lone step is written as a scalar element (a push of 0 or -1 as false or true).
    static event_condition from_json(const lumo::json& j);
    lumo::json to_json() const;

    friend bool operator==(const event_condition&, const event_condition&) = default;

    friend constexpr auto serialization_names(lumo::serialization::type_tag<operator_type>) {
        namespace s = lumo::serialization;
        using o = operator_type;
        return s::enum_names(
            s::value_name(o::noop, "noop"), s::value_name(o::push, "push"), s::value_name(o::equal, "="),
            s::value_name(o::not_equal, "<>"), s::value_name(o::not_equal, "!="), s::value_name(o::greater, ">"),
            s::value_name(o::less, "<"), s::value_name(o::greater_equal, ">="), s::value_name(o::less_equal, "<="),
            s::value_name(o::bit_and, "&"), s::value_name(o::bit_or, "|"), s::value_name(o::bit_xor, "^"),
            s::value_name(o::bit_not, "~"), s::value_name(o::add, "+"), s::value_name(o::subtract, "-"),
            s::value_name(o::multiply, "*"), s::value_name(o::divide, "/"), s::value_name(o::modulo, "%"),
            s::value_name(o::isnan, "isnan"), s::value_name(o::abs, "abs"));
    }

private:
    std::vector<instruction> program_;
};

lumo::serialization::read_status deserialize(const lumo::json& j, event_condition& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const event_condition& value);

// A condition on one item. Statement events and item locks extend it with members of their own in
// the same JSON object.
struct event_config {
    enum class condition_numeric_type : std::uint32_t { bin = 0, dec = 1, hex = 2 };

    event_condition condition;
    condition_numeric_type numeric_type = condition_numeric_type::bin;
    std::string item;

    friend bool operator==(const event_config&, const event_config&) = default;

    friend constexpr auto config_members(lumo::serialization::type_tag<event_config>) {
        using namespace lumo::kivo::config;
        return members(required("condition", &event_config::condition),
                       required("numeric_type", "numericType", &event_config::numeric_type),
                       required("item", &event_config::item));
    }

    friend constexpr auto serialization_names(lumo::serialization::type_tag<condition_numeric_type>) {
        namespace s = lumo::serialization;
        using n = condition_numeric_type;
        return s::enum_names(s::value_name(n::bin, "bin"), s::value_name(n::dec, "dec"), s::value_name(n::hex, "hex"));
    }
};

struct event_config_tag;
template <>
struct versioned_config_storage<event_config_tag, 0> {
    using type = event_config;
};

}  // namespace lumo::kivo
