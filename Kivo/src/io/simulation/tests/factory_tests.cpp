// Which function a definition gets, with its limits and arguments converted to the variable's type, the
// rejected definitions with their messages, and the name and argument-text helpers.

#include <lumo/utils/serialization/context.hpp>

#include "simulation_fixture.hpp"

namespace sim_test {
namespace {

using F = simulation_t::function_t;
using B = v2::io_data_type;
using arg = lumo::kivo::function_argument;
using bound = simulation_t::bound_value;
using lumo::kivo::function_context;
using lumo::kivo::make_simulation_function;

enum class outcome { made, none, invalid_argument, io_exception, unknown_word };

struct factory_case {
    const char* name;
    F kind;
    B::basic_types type;
    std::optional<std::pair<bound, bound>> limits;
    std::vector<arg> args;
    outcome expected;
    v2::io_value minimum{};
    v2::io_value maximum{};
    std::vector<arg> arguments{};
    std::string message{};
};

class Factory : public SimulationTest {};

TEST_F(Factory, DefinitionsBecomeFunctionsOfTheVariablesType) {
    using P = std::pair<bound, bound>;
    const std::int64_t m3 = -3;
    const std::vector<factory_case> cases = {
        {"no limits read as zero", F::sine, B::i32, std::nullopt, {}, outcome::made, v2::io_value(0), v2::io_value(0)},
        {"u8 limits are cut to the type",
         F::sine,
         B::u8,
         P{std::int64_t{-5}, std::int64_t{300}},
         {},
         outcome::made,
         v2::io_value(static_cast<unsigned char>(0)),
         v2::io_value(static_cast<unsigned char>(255))},
        {"i8 limits are cut to the type",
         F::increment,
         B::i8,
         P{std::int64_t{-5}, std::int64_t{300}},
         {},
         outcome::made,
         v2::io_value(static_cast<signed char>(-5)),
         v2::io_value(static_cast<signed char>(127))},
        {"limits are never exchanged",
         F::increment,
         B::i32,
         P{std::int64_t{10}, std::int64_t{0}},
         {},
         outcome::made,
         v2::io_value(10),
         v2::io_value(0)},
        {"a boolean limit on a number", F::increment, B::i32, P{true, std::int64_t{0}}, {}, outcome::io_exception},
        {"a fraction on an integer", F::saw, B::u16, P{2.5, std::int64_t{10}}, {}, outcome::io_exception},
        {"a fraction on a double",
         F::saw,
         B::double_,
         P{2.5, std::int64_t{10}},
         {},
         outcome::made,
         v2::io_value(2.5),
         v2::io_value(10.0),
         {1.0}},
        {"u64 keeps its largest limit",
         F::random,
         B::u64,
         P{std::uint64_t{0}, std::uint64_t{UINT64_MAX}},
         {},
         outcome::made,
         v2::io_value(0ull),
         v2::io_value(UINT64_MAX)},
        {"1e19 does not fit u64 through a double",
         F::random,
         B::u64,
         P{std::uint64_t{0}, 1e19},
         {},
         outcome::io_exception},
        {"inexact double for i64",
         F::random,
         B::i64,
         P{std::int64_t{0}, 9007199254740994.0},
         {},
         outcome::io_exception},
        {"free space over all of i16 is a percentage",
         F::data_store_free_space,
         B::i16,
         P{std::int64_t{-32768}, std::int64_t{32767}},
         {},
         outcome::made,
         v2::io_value(short{0}),
         v2::io_value(short{100})},
        {"free space beyond i16 is cut first",
         F::data_store_free_space,
         B::i16,
         P{std::int64_t{-40000}, std::int64_t{40000}},
         {},
         outcome::made,
         v2::io_value(short{0}),
         v2::io_value(short{100})},
        {"free space keeps other limits",
         F::data_store_free_space,
         B::i16,
         P{std::int64_t{-100}, std::int64_t{50}},
         {},
         outcome::made,
         v2::io_value(short{-100}),
         v2::io_value(short{50})},
        {"free space replaces each end on its own",
         F::data_store_free_space,
         B::double_,
         P{-1e308, 1.7976931348623157e308},
         {},
         outcome::made,
         v2::io_value(-1e308),
         v2::io_value(100.0)},
        {"triangle reports the step's magnitude",
         F::triangle,
         B::i16,
         std::nullopt,
         {m3},
         outcome::made,
         {},
         {},
         {std::int64_t{3}}},
        {"triangle on u16 cuts a negative step to 0",
         F::triangle,
         B::u16,
         std::nullopt,
         {m3},
         outcome::made,
         {},
         {},
         {std::int64_t{0}}},
        {"triangle steps 1 by default",
         F::triangle,
         B::i32,
         std::nullopt,
         {},
         outcome::made,
         {},
         {},
         {std::int64_t{1}}},
        {"saw keeps the sign", F::saw, B::i16, std::nullopt, {m3}, outcome::made, {}, {}, {std::int64_t{-3}}},
        {"ramp with a number target",
         F::ramp,
         B::i32,
         std::nullopt,
         {std::int64_t{7}},
         outcome::made,
         {},
         {},
         {std::string("7"), std::int64_t{0}}},
        {"ramp with a double target",
         F::ramp,
         B::i32,
         std::nullopt,
         {2.5, std::int64_t{4}},
         outcome::made,
         {},
         {},
         {std::string("2.500000"), std::int64_t{4}}},
        {"ramp with a boolean target",
         F::ramp,
         B::boolean,
         std::nullopt,
         {true},
         outcome::made,
         v2::io_value(0),
         v2::io_value(1),
         {std::string("1")}},
        {"ramp without target",
         F::ramp,
         B::i32,
         std::nullopt,
         {},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for ramp simulation function"},
        {"ramp with three",
         F::ramp,
         B::i32,
         std::nullopt,
         {std::int64_t{1}, std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for ramp simulation function"},
        {"randomramp defaults",
         F::randomramp,
         B::i32,
         std::nullopt,
         {std::string("x")},
         outcome::made,
         {},
         {},
         {std::string("x"), std::int64_t{0}, std::int64_t{0}}},
        {"randomramp with four",
         F::randomramp,
         B::i32,
         std::nullopt,
         {std::string("x"), std::int64_t{1}, std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for randomramp simulation function"},
        {"randomact2 without target",
         F::randomact2,
         B::i32,
         std::nullopt,
         {},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for randomact2 simulation function"},
        {"randomact with two",
         F::randomact,
         B::i32,
         std::nullopt,
         {std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for randomact simulation function"},
        {"triangle with two",
         F::triangle,
         B::object,
         std::nullopt,
         {std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for triangle simulation function"},
        {"saw with two",
         F::saw,
         B::i32,
         std::nullopt,
         {std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for saw simulation function"},
        {"connection named by a boolean",
         F::connectionstatus,
         B::i32,
         std::nullopt,
         {true},
         outcome::made,
         {},
         {},
         {std::string("true")}},
        {"connection without name",
         F::connectionstatus,
         B::i32,
         std::nullopt,
         {},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for connectionstatus simulation function"},
        {"connection with two names",
         F::connectionstatus,
         B::i32,
         std::nullopt,
         {std::string("a"), std::string("b")},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for connectionstatus simulation function"},
        {"alarm count of a group and severity",
         F::alarmcount,
         B::i32,
         std::nullopt,
         {std::int64_t{3}, std::string("warning")},
         outcome::made,
         {},
         {},
         {std::uint64_t{3}}},
        {"alarm count severity as a number",
         F::alarmcount,
         B::i32,
         std::nullopt,
         {std::int64_t{3}, std::int64_t{2}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Second argument for alarmcount simulation function must be a valid alarm severity (info, warning, alarm)."},
        {"alarm count severity in capitals",
         F::alarmcount,
         B::i32,
         std::nullopt,
         {std::int64_t{3}, std::string("Warning")},
         outcome::unknown_word},
        {"alarm count with three",
         F::alarmcount,
         B::i32,
         std::nullopt,
         {std::int64_t{3}, std::string("alarm"), std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for alarmcount simulation function"},
        {"alarm count of everything",
         F::alarmcount,
         B::string,
         std::nullopt,
         {},
         outcome::made,
         {},
         {},
         {std::uint64_t{0}}},
        {"alarm class group read before the count",
         F::alarmclass,
         B::i32,
         std::nullopt,
         {std::string("abc"), std::int64_t{1}},
         outcome::io_exception},
        {"alarm class with two",
         F::alarmclasshigh,
         B::i32,
         std::nullopt,
         {std::int64_t{1}, std::int64_t{1}},
         outcome::invalid_argument,
         {},
         {},
         {},
         "Invalid number of arguments for alarmclasshigh simulation function"},
        {"version on a number", F::version, B::i32, std::nullopt, {}, outcome::none},
        {"version on a text", F::version, B::string, std::nullopt, {}, outcome::made},
        {"increment on a text", F::increment, B::string, std::nullopt, {}, outcome::none},
        {"free space on a boolean", F::data_store_free_space, B::boolean, std::nullopt, {}, outcome::none},
        {"any kind on an object", F::time, B::object, std::nullopt, {}, outcome::none},
        {"storage reads nothing", F::storage, B::i32, P{true, true}, {std::int64_t{1}, std::int64_t{2}}, outcome::none},
        {"unnamed kind", static_cast<F>(19), B::i32, std::nullopt, {}, outcome::none},
    };
    for (const auto& c : cases) {
        simulation_t d;
        d.function = c.kind;
        d.data_type = c.type;
        d.parameters = c.args;
        if (c.limits) d.limits = simulation_t::limits_t{c.limits->first, c.limits->second};
        const auto build = [&] {
            return make_simulation_function(c.kind, c.type, d, function_context{nullptr, environment});
        };
        switch (c.expected) {
            case outcome::made: {
                const auto f = build();
                ASSERT_TRUE(f) << c.name;
                EXPECT_EQ(f->kind, static_cast<std::int32_t>(c.kind)) << c.name;
                if (!c.minimum.empty()) {
                    EXPECT_EQ(f->minimum().type().type, c.minimum.type().type) << c.name;
                    EXPECT_TRUE(f->minimum() == c.minimum) << c.name;
                    EXPECT_TRUE(f->maximum() == c.maximum) << c.name;
                }
                if (!c.arguments.empty()) {
                    EXPECT_EQ(f->arguments(), c.arguments) << c.name;
                }
                break;
            }
            case outcome::none:
                EXPECT_FALSE(build()) << c.name;
                break;
            case outcome::invalid_argument:
                try {
                    build();
                    ADD_FAILURE() << c.name << ": no exception";
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(std::string(e.what()), c.message) << c.name;
                }
                break;
            case outcome::io_exception:
                EXPECT_THROW(build(), v2::io_exception) << c.name;
                break;
            case outcome::unknown_word:
                try {
                    build();
                    ADD_FAILURE() << c.name << ": no exception";
                } catch (const lumo::serialization::deserialization_error& e) {
                    EXPECT_STREQ(e.what(), "no enum representation of string") << c.name;
                }
                break;
        }
    }
}

TEST_F(Factory, EveryKindServesExactlyItsTypes) {
    // Value types 0 to 14 in order: empty, boolean, u8 .. u64, i8 .. i64, float, double, string, object, variant.
    const std::string bool_numeric = "011111111111000";
    const std::string all_twelve = "011111111111100";
    const std::string numeric = "001111111111000";
    const std::string text_only = "000000000000100";
    const std::vector<std::pair<F, std::string>> kinds = {
        {F::storage, "000000000000000"},
        {F::increment, bool_numeric},
        {F::decrement, bool_numeric},
        {F::random, bool_numeric},
        {F::sine, bool_numeric},
        {F::cosine, bool_numeric},
        {F::triangle, bool_numeric},
        {F::saw, bool_numeric},
        {F::randomact, bool_numeric},
        {F::ramp, bool_numeric},
        {F::randomramp, bool_numeric},
        {F::randomact2, bool_numeric},
        {F::time, all_twelve},
        {F::lastalarm, all_twelve},
        {F::alarmcount, all_twelve},
        {F::usercount, all_twelve},
        {F::alarmclass, all_twelve},
        {F::monoflop, all_twelve},
        {F::alarmclasshigh, all_twelve},
        {F::alarmclass2, all_twelve},
        {F::connectionstatus, all_twelve},
        {F::version, text_only},
        {F::data_store_free_space, numeric},
    };
    for (const auto& [kind, served] : kinds) {
        simulation_t d;
        d.function = kind;
        if (kind == F::ramp || kind == F::randomramp || kind == F::randomact2 || kind == F::connectionstatus)
            d.parameters = {std::string("x")};
        std::string made;
        for (std::uint32_t t = 0; t < 15; ++t) {
            const auto type = static_cast<B::basic_types>(t);
            d.data_type = type;
            made += make_simulation_function(kind, type, d, function_context{nullptr, environment}) ? '1' : '0';
        }
        EXPECT_EQ(made, served) << lumo::kivo::simulation_function_name(kind);
    }
}

TEST_F(Factory, NamesAndArgumentTexts) {
    using lumo::kivo::basic_type_name;
    using lumo::kivo::function_argument_to_string;
    using lumo::kivo::lookup_alarm_severity;
    using lumo::kivo::simulation_function_name;
    EXPECT_EQ(simulation_function_name(F::sine), "sine");
    EXPECT_EQ(simulation_function_name(F::increment), "increment");
    EXPECT_EQ(simulation_function_name(F::data_store_free_space), "data_store_free_space");
    EXPECT_THROW(simulation_function_name(static_cast<F>(1)), lumo::serialization::serialization_error);
    EXPECT_THROW(simulation_function_name(static_cast<F>(19)), lumo::serialization::serialization_error);
    EXPECT_EQ(basic_type_name(B::i32), "i32");
    EXPECT_THROW(basic_type_name(static_cast<B::basic_types>(15)), lumo::serialization::serialization_error);

    EXPECT_EQ(function_argument_to_string(std::int64_t{-12}), "-12");
    EXPECT_EQ(function_argument_to_string(2.5), "2.500000");
    EXPECT_EQ(function_argument_to_string(false), "0");
    EXPECT_EQ(function_argument_to_string(std::string("tag")), "tag");

    EXPECT_EQ(lookup_alarm_severity("warning"), 1);
    EXPECT_FALSE(lookup_alarm_severity("Warning"));
    EXPECT_FALSE(lookup_alarm_severity("warning "));
}

TEST_F(Factory, ArgumentsGivenAsText) {
    using lumo::kivo::parse_simulation_arguments;
    EXPECT_EQ(parse_simulation_arguments("1,-2,3.5,abc"),
              (std::vector<arg>{std::uint64_t{1}, std::int64_t{-2}, 3.5, std::string("abc")}));
    EXPECT_EQ(parse_simulation_arguments("1, 2,,5."),
              (std::vector<arg>{std::uint64_t{1}, std::string(" 2"), std::string("5.")}));
    EXPECT_EQ(parse_simulation_arguments("1e3,1.5e3,e5,-,.25,-.5e-1"),
              (std::vector<arg>{std::uint64_t{1}, 1500.0, std::uint64_t{0}, std::string("-"), 0.25, -0.05}));
    EXPECT_EQ(parse_simulation_arguments("99999999999999999999,-9223372036854775808,1E3,+1"),
              (std::vector<arg>{std::uint64_t{0}, std::int64_t{INT64_MIN}, std::string("1E3"), std::string("+1")}));
    EXPECT_TRUE(parse_simulation_arguments("").empty());
    try {
        parse_simulation_arguments("1.0e999");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stod argument out of range");
    }
    try {
        parse_simulation_arguments(".e5");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stod argument");
    }
}

}  // namespace
}  // namespace sim_test
