#include <stdexcept>

#include <gtest/gtest.h>

#include <lumo/kivo/project_files/event_config.hpp>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

using testing::failure_of;
using testing::frame_view;
using op = event_condition::operator_type;

// Reading a condition and writing it back: operators by any of their texts, literals, the lone-value
// boolean form and the dry run that checks the stack depth.
TEST(EventCondition, ReadsAndWritesBack) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {R"([])", R"([])"},
        {R"(["noop"])", R"(["noop"])"},
        {R"([5, "!="])", R"([5, "<>"])"},
        {R"([5, "<>"])", R"([5, "<>"])"},
        {R"([true])", R"([true])"},
        {R"([false])", R"([false])"},
        {R"([-1])", R"([true])"},  // a lone push of -1 reads back the same as true
        {R"([0])", R"([false])"},
        {R"([7])", R"([7])"},
        {R"([2.5])", R"([2.5])"},
        {R"([-1, "="])", R"([-1, "="])"},  // inside a longer program numbers stay numbers
        {R"([true, "&"])", R"([-1, "&"])"},
        {R"(["push", "+"])", R"([0, "+"])"},
        {R"([1.5, "*", 2, ">=", "~", "isnan", "abs", 3, "%", 4, "^", 5, "|", 6, "-", 7, "<=", 8, "<"])",
         R"([1.5, "*", 2, ">=", "~", "isnan", "abs", 3, "%", 4, "^", 5, "|", 6, "-", 7, "<=", 8, "<"])"},
        // Division by zero would crash a dry run that computed values; it must load.
        {R"([0, "/"])", R"([0, "/"])"},
        {R"([0, "%"])", R"([0, "%"])"},
        {R"(["~"])", R"(["~"])"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        const auto condition = event_condition::from_json(lumo::json::parse(r.in));
        EXPECT_EQ(condition.to_json(), lumo::json::parse(r.out));
        EXPECT_EQ(event_condition::from_json(condition.to_json()), condition);
    }
}

TEST(EventCondition, InstructionsCarryTheirOperands) {
    const auto condition = event_condition::from_json(lumo::json::parse(R"([true, 2.5, "push", "!="])"));
    const std::vector<event_condition::instruction> expected{
        {op::push, std::int64_t{-1}}, {op::push, 2.5}, {op::push, std::int64_t{0}}, {op::not_equal, std::int64_t{0}}};
    EXPECT_EQ(condition.instructions(), expected);
    const std::vector<event_condition::instruction> fresh{{op::noop, std::int64_t{0}}};
    EXPECT_EQ(event_condition().instructions(), fresh);
}

TEST(EventCondition, StackUnderrunIsAnException) {
    for (const char* text : {R"([">"])", R"(["+", "+"])", R"([1, "=", "="])"}) {
        SCOPED_TRACE(text);
        const auto frames = failure_of([&] { event_condition::from_json(lumo::json::parse(text)); });
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].reason, "exception");
    }
    try {
        event_condition({{op::greater, std::int64_t{0}}});
        FAIL();
    } catch (const std::underflow_error& e) {
        EXPECT_STREQ(e.what(), "Stack underrun");
    }
}

TEST(EventCondition, RefusesMalformedElements) {
    struct row {
        const char* in;
        frame_view leaf;
    } rows[] = {
        {R"(">")", {"", "invalid type", ""}},
        {R"(5)", {"", "invalid type", ""}},
        {R"([1, null])", {"[1]", "invalid type", ""}},
        {R"([{}])", {"[0]", "invalid type", ""}},
        {R"([[1]])", {"[0]", "invalid type", ""}},
        {R"(["NOOP"])", {"[0]", "invalid value", ""}},
        {R"([1, "=="])", {"[1]", "invalid value", ""}},
        {R"([18446744073709551615])", {"[0]", "value out of range", "integer"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(testing::leaf_of([&] { event_condition::from_json(lumo::json::parse(r.in)); }), r.leaf);
    }
}

}  // namespace
}  // namespace lumo::kivo
