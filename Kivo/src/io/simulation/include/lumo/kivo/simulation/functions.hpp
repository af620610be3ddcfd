#pragma once

// Simulation functions: the object that gives a simulated variable its next value, the factory that builds one
// from a simulation definition, and the name, argument and random-number helpers they share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/project_files/item_config.hpp>

namespace lumo::kivo {

class VarServer;
class simulation_environment;

using simulation_t = item_config::simulation_t;
// One argument of a simulation definition: boolean, signed, unsigned, double or text.
using function_argument = simulation_t::parameter_value;

// Base of every simulation function. One call of `next_value` is one step; both `next_value` (update thread)
// and `on_value_written` (writer) run under the owning variable's lock.
class varFunction {
public:
    explicit varFunction(std::int32_t function_kind) noexcept : kind(function_kind) {}
    virtual ~varFunction() = default;
    varFunction(const varFunction&) = delete;
    varFunction& operator=(const varFunction&) = delete;

    // On a cache line of its own: the small state a pass reads per step is then one line, not two.
    static void* operator new(std::size_t size) { return ::operator new (size, std::align_val_t{64}); }
    static void operator delete(void* p, std::size_t size) noexcept {
        ::operator delete (p, size, std::align_val_t{64});
    }

    virtual void on_value_written(const iosdk::v2::io_value& written);
    virtual iosdk::v2::io_value next_value(const iosdk::v2::io_value& current) = 0;
    // One step applied to `current`, the variable's value: 1 when it changed, 0 when the step left it equal. By
    // default a step through `next_value`; a family may step a value of its own type in place instead.
    virtual int advance(iosdk::v2::io_value& current);
    virtual std::vector<function_argument> arguments() const;
    virtual iosdk::v2::io_value minimum() const;
    virtual iosdk::v2::io_value maximum() const;

    const std::int32_t kind;

private:
    friend class varSimItem;
    // The owning variable's last step failed; logged once until a step succeeds again. It sits in the padding
    // after `kind`, on the line a step reads anyway.
    bool step_failed_ = false;
};

// Accessors the item commands use; each accepts a variable without function (null).
std::int32_t simulation_function_kind_of(const varFunction* function) noexcept;
std::vector<function_argument> simulation_function_arguments(const varFunction* function);
iosdk::v2::io_value simulation_function_minimum(const varFunction* function);
iosdk::v2::io_value simulation_function_maximum(const varFunction* function);

// What a function object may refer to besides its definition.
struct function_context {
    // Looks up the variables the item-following kinds follow; may be null for the other kinds.
    VarServer* owner = nullptr;
    // The project's live state for the alarm and system status kinds.
    std::shared_ptr<simulation_environment> project;
};

// Builds the function of a definition, or nothing for "storage" and for kinds that do not serve the type.
// Raises std::invalid_argument for bad argument counts, iosdk::v2::io_exception for limits or arguments that
// do not convert, lumo::serialization::deserialization_error for an unknown alarm severity word.
std::unique_ptr<varFunction> make_simulation_function(simulation_t::function_t kind,
                                                      iosdk::v2::io_data_type::basic_types type,
                                                      const simulation_t& definition, const function_context& context);

// Names for messages; an unnamed value raises lumo::serialization::serialization_error.
std::string_view simulation_function_name(simulation_t::function_t kind);
std::string_view basic_type_name(iosdk::v2::io_data_type::basic_types type);

// Alarm severity words: "info" 0, "warning" 1, "alarm" 2, exact bytes only.
std::optional<std::uint8_t> lookup_alarm_severity(std::string_view text) noexcept;
// As lookup, raising lumo::serialization::deserialization_error for any other text.
std::uint8_t parse_alarm_severity(std::string_view text);

// "1"/"0", decimal digits, "%f" for doubles, a text itself.
std::string function_argument_to_string(const function_argument& argument);

// Function arguments given as one comma-separated text.
std::vector<function_argument> parse_simulation_arguments(std::string_view text);

// Random numbers of the functions, each from a generator of the calling thread.
std::uint64_t random_uint64();
// a + random mod (b - a + 1) in 64-bit arithmetic; the raw draw when [a, b] spans all 2^64 values.
std::uint64_t random_in_range(std::uint64_t a, std::uint64_t b);
double random_real(double a, double b);
float random_real(float a, float b);
// The small draw the boolean random functions invert on (one in four when divisible by 4): a fixed-seed
// generator per thread, so the sequence is the same after every start.
int fixed_sequence_rand();

}  // namespace lumo::kivo
