#include <lumo/kivo/project_files/event_config.hpp>

#include <limits>

namespace lumo::kivo {

namespace ser = lumo::serialization;
using ser::error_reason;
using ser::read_status;

namespace {

// How many values an operator takes from the stack; each operator but "noop" leaves one.
int operands_of(event_condition::operator_type op) {
    using o = event_condition::operator_type;
    switch (op) {
        case o::noop:
        case o::push:
            return 0;
        case o::bit_not:
        case o::isnan:
        case o::abs:
            return 1;
        default:
            return 2;
    }
}

}  // namespace

event_condition::event_condition() : program_{instruction{}} {}

event_condition::event_condition(std::vector<instruction> program) : program_(std::move(program)) {
    // The watched item's value is on the stack before the first step.
    std::size_t depth = 1;
    for (const auto& step : program_) {
        if (step.op == operator_type::noop) continue;
        if (step.op == operator_type::push) {
            ++depth;
            continue;
        }
        const auto needed = static_cast<std::size_t>(operands_of(step.op));
        if (depth < needed) throw std::underflow_error("Stack underrun");
        depth = depth - needed + 1;
    }
}

namespace {

read_status read_instruction(const lumo::json& j, event_condition::instruction& step) {
    using o = event_condition::operator_type;
    switch (j.type()) {
        case lumo::json::value_t::boolean:
            step = {o::push, std::int64_t{j.get<bool>() ? -1 : 0}};
            return {};
        case lumo::json::value_t::number_integer:
            step = {o::push, j.get<std::int64_t>()};
            return {};
        case lumo::json::value_t::number_unsigned: {
            const auto value = j.get<std::uint64_t>();
            // An unsigned number beyond the signed range is refused rather than wrapped into a negative one.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return read_status::out_of_range(ser::expected_names::integer);
            step = {o::push, static_cast<std::int64_t>(value)};
            return {};
        }
        case lumo::json::value_t::number_float:
            step = {o::push, j.get<double>()};
            return {};
        case lumo::json::value_t::string: {
            const auto* row = ser::find_enum_row<o>(std::string_view(j.get_ref<const lumo::json::string_t&>()));
            if (!row) return read_status::invalid_value();
            step = {row->value, std::int64_t{0}};
            return {};
        }
        default:
            return read_status::invalid_type({});
    }
}

read_status read_program(const lumo::json& j, std::vector<event_condition::instruction>& program,
                         ser::deserialization_context& ctx) {
    if (!j.is_array()) return read_status::invalid_type({});
    program.reserve(j.size());
    std::size_t index = 0;
    for (const auto& element : j) {
        event_condition::instruction step;
        if (const auto status = read_instruction(element, step); !status) {
            ctx.push_index_error(status.reason, index, typeid(event_condition::instruction), status.expected,
                                 element.type_name(), nullptr);
            return status;
        }
        program.push_back(step);
        ++index;
    }
    return {};
}

void write_operator(lumo::json& j, event_condition::operator_type op) { j = std::string(ser::enum_to_string(op)); }

}  // namespace

// A program that underruns its stack throws from here; the list that holds the event reports it.
read_status deserialize(const lumo::json& j, event_condition& target, ser::deserialization_context& ctx) {
    std::vector<event_condition::instruction> program;
    if (const auto status = read_program(j, program, ctx); !status) return status;
    target = event_condition(std::move(program));
    return {};
}

event_condition event_condition::from_json(const lumo::json& j) {
    ser::deserialization_context ctx;
    event_condition condition;
    read_status status;
    try {
        status = deserialize(j, condition, ctx);
    } catch (...) {
        ctx.push_error(error_reason::exception, typeid(event_condition), {}, j.type_name(), std::current_exception());
        throw ser::exception_with_context(std::move(ctx));
    }
    if (!status) {
        ctx.push_result_error(status, typeid(event_condition), j.type_name(), nullptr);
        throw ser::exception_with_context(std::move(ctx));
    }
    return condition;
}

lumo::json event_condition::to_json() const {
    lumo::json j = lumo::json::array();
    const bool lone = program_.size() == 1;
    for (const auto& step : program_) {
        lumo::json element;
        if (step.op != operator_type::push) {
            write_operator(element, step.op);
        } else if (const auto* integer = std::get_if<std::int64_t>(&step.operand)) {
            // A lone push of 0 or -1 reads as a boolean; inside a longer program numbers stay numbers.
            if (lone && (*integer == 0 || *integer == -1))
                element = (*integer == -1);
            else
                element = *integer;
        } else {
            element = std::get<double>(step.operand);
        }
        j.push_back(std::move(element));
    }
    return j;
}

void to_json(lumo::json& j, const event_condition& value) { j = value.to_json(); }

}  // namespace lumo::kivo
