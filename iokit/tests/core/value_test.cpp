// The 34 alternatives of io_value: heads, copies, moves and failures.

#include <cstring>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_value.hpp>

#include "sample_values.hpp"
#include "tagging_allocator.hpp"

namespace {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;
using dt = sdk::io_data_type;

template <class T>
struct is_sdk_array : std::false_type {};
template <class T>
struct is_sdk_array<util::array<T>> : std::true_type {};

template <class T>
bool same_element(const T& x, const T& y);

bool same_storage(const sdk::io_value& a, const sdk::io_value& b) {
    if (a.index() != b.index() || !(a.type() == b.type())) return false;
    return a.visit([&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = *b.get_if<T>();
        if constexpr (is_sdk_array<T>::value) {
            if (x.size() != y.size()) return false;
            for (std::uint64_t i = 0; i < x.size(); ++i)
                if (!same_element(x[i], y[i])) return false;
            return true;
        } else {
            return same_element(x, y);
        }
    });
}

template <class T>
bool same_element(const T& x, const T& y) {
    if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, sdk::io_object>) {
        return true;
    } else if constexpr (std::is_same_v<T, util::string>) {
        return x.view() == y.view();
    } else if constexpr (std::is_same_v<T, sdk::io_value>) {
        return same_storage(x, y);
    } else {
        return std::memcmp(&x, &y, sizeof(T)) == 0;
    }
}

struct head {
    std::uint32_t type;
    std::uint32_t array_type;
};

// The declared type every constructor writes, by alternative index.
constexpr head expected_heads[34] = {
    {dt::empty, 0},  {dt::boolean, 0}, {dt::i8, 0},     {dt::i16, 0},     {dt::i32, 0},    {dt::i32, 0},
    {dt::i64, 0},    {dt::u8, 0},      {dt::u16, 0},    {dt::u32, 0},     {dt::u32, 0},    {dt::u64, 0},
    {dt::float_, 0}, {dt::double_, 0}, {dt::i8, 0},     {dt::string, 0},  {dt::object, 0}, {dt::boolean, 2},
    {dt::i8, 2},     {dt::i16, 2},     {dt::i32, 2},    {dt::i32, 2},     {dt::i64, 2},    {dt::u8, 2},
    {dt::u16, 2},    {dt::u32, 2},     {dt::u32, 2},    {dt::u64, 2},     {dt::float_, 2}, {dt::double_, 2},
    {dt::i8, 2},     {dt::string, 2},  {dt::object, 2}, {dt::variant, 2},
};

void expect_empty(const sdk::io_value& v) {
    EXPECT_EQ(v.index(), 0u);
    EXPECT_EQ(v.type(), dt{});
}

TEST(Value, EveryAlternativeHeadCopyMoveAndSelfAssignment) {
    const auto before = tagging_allocator::outstanding();
    for (std::size_t i = 0; i < sdk::io_value::alternative_count; ++i) {
        SCOPED_TRACE(i);
        const sdk::io_value original = samples::value_for(i);
        ASSERT_EQ(original.index(), i);
        EXPECT_EQ(original.type(), (dt{expected_heads[i].type, 0, expected_heads[i].array_type, 0}));

        sdk::io_value copy(original);
        EXPECT_TRUE(same_storage(copy, original));

        sdk::io_value assigned(12345);
        assigned = original;
        EXPECT_TRUE(same_storage(assigned, original));

        assigned = static_cast<const sdk::io_value&>(assigned);
        EXPECT_TRUE(same_storage(assigned, original));
        sdk::io_value& alias = assigned;
        assigned = std::move(alias);
        EXPECT_TRUE(same_storage(assigned, original));

        sdk::io_value moved(std::move(copy));
        EXPECT_TRUE(same_storage(moved, original));
        expect_empty(copy);

        sdk::io_value target("to be replaced");
        target = std::move(moved);
        EXPECT_TRUE(same_storage(target, original));
        expect_empty(moved);

        // A moved-from value is usable again.
        moved = original;
        EXPECT_TRUE(same_storage(moved, original));
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(Value, ObjectHeadCarriesTheStructureId) {
    const sdk::io_value v(sdk::io_object(7, sdk::io_structure_type()));
    EXPECT_EQ(v.type(), (dt{dt::object, 7, 0, 0}));
    const sdk::io_value copy(v);
    EXPECT_EQ(copy.type().extended_type, 7u);
}

// Asking whether a value holds built-in long (std::int64_t) would always say no, since such values are
// stored as long long; the question must not compile.
template <class T>
constexpr bool can_ask_holds = requires(const sdk::io_value& v) {
    v.template holds<T>();
};
static_assert(can_ask_holds<long long> && can_ask_holds<sdk::io_long> && can_ask_holds<util::array<sdk::io_ulong>>);
static_assert(!can_ask_holds<long> && !can_ask_holds<unsigned long> && !can_ask_holds<util::array<long>>);

TEST(Value, BuiltInLongKeepsItsWidthAndThe32BitAlternativesStayDistinct) {
    const std::int64_t big = std::int64_t{1} << 40;
    const sdk::io_value wide(big);
    EXPECT_EQ(wide.index(), 6u);
    EXPECT_EQ(*wide.get_if<long long>(), big);

    const sdk::io_value wide_unsigned(UINT64_MAX);
    EXPECT_EQ(wide_unsigned.index(), 11u);
    EXPECT_EQ(*wide_unsigned.get_if<unsigned long long>(), UINT64_MAX);

    EXPECT_TRUE(wide.holds<long long>());
    EXPECT_TRUE(wide_unsigned.holds<unsigned long long>());

    const sdk::io_value narrow(sdk::io_long(-1));
    EXPECT_EQ(narrow.index(), 5u);
    EXPECT_TRUE(narrow.holds<sdk::io_long>());
    EXPECT_FALSE(narrow.holds<int>());
    EXPECT_EQ(narrow.type().type, dt::i32);
    EXPECT_EQ(sizeof(util::array<sdk::io_long>::value_type), 4u);
}

TEST(Value, TextConstructorsTakeExplicitLengthOrStopAtNul) {
    const sdk::io_value sized("a\0b", 3);
    ASSERT_EQ(sized.index(), 15u);
    EXPECT_EQ(sized.get_if<util::string>()->size(), 3u);
    const sdk::io_value terminated(static_cast<const char*>("a\0b"));
    EXPECT_EQ(terminated.get_if<util::string>()->view(), "a");
    const sdk::io_value none(static_cast<const char*>(""));
    EXPECT_NE(none.get_if<util::string>()->buffer(), nullptr);  // always length + 1 bytes
}

TEST(Value, FailedCopyAssignmentLeavesTheTargetAsItWas) {
    const sdk::io_value source("needs a buffer");
    const sdk::io_value source_array(util::array<double>{1.0, 2.0});
    for (const sdk::io_value* s : {&source, &source_array}) {
        sdk::io_value target(util::array<int>{1, 2, 3});
        const sdk::io_value expected(target);
        const auto before = tagging_allocator::outstanding();
        tagging_allocator::fail_nth_allocation(1);
        EXPECT_THROW(target = *s, std::bad_alloc);
        EXPECT_TRUE(same_storage(target, expected));
        EXPECT_EQ(tagging_allocator::outstanding(), before);
    }
}

// The source lives inside the target: an element of its own array, a member of its own object. The new
// content must be read before the old storage goes (AddressSanitizer reports a use after free otherwise).
TEST(Value, AssignmentFromAnElementTheTargetOwns) {
    const auto nested = [] {
        return sdk::io_value(util::array<sdk::io_value>{sdk::io_value(util::array<int>{7, 8, 9}), "second"});
    };
    const sdk::io_value expected(util::array<int>{7, 8, 9});
    const auto before = tagging_allocator::outstanding();
    struct row {
        const char* name;
        void (*assign)(sdk::io_value&);
    };
    const row rows[] = {
        {"copy from an own element", [](sdk::io_value& v) { v = (*v.get_if<util::array<sdk::io_value>>())[0]; }},
        {"move from an own element",
         [](sdk::io_value& v) { v = std::move((*v.get_if<util::array<sdk::io_value>>())[0]); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sdk::io_value v = nested();
        r.assign(v);
        EXPECT_TRUE(same_storage(v, expected));
    }

    {
        // An array of values assigned the array held by one of its own elements.
        util::array<sdk::io_value> outer{nested(), sdk::io_value(1)};
        outer = std::move(*outer[0].get_if<util::array<sdk::io_value>>());
        ASSERT_EQ(outer.size(), 2u);
        EXPECT_TRUE(same_storage(outer[0], expected));
        EXPECT_EQ(outer[1].get_if<util::string>()->view(), "second");
    }
    {
        // An object assigned an object that is one of its own members.
        sdk::io_error error;
        sdk::io_object inner;
        inner.set("leaf", sdk::io_value(42), error);
        sdk::io_object object;
        object.set("child", sdk::io_value(std::move(inner)), error);
        ASSERT_FALSE(error.failed());
        object = std::move(*(*object.find("child")).second.get_if<sdk::io_object>());
        EXPECT_EQ(*object.get("leaf", error).get_if<int>(), 42);
        EXPECT_FALSE(object.has("child"));
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(Value, FailedCopyOfValueArrayReleasesWhatWasBuilt) {
    // Copying the sample takes three blocks: the element block, the text "two" and the inner int array.
    const sdk::io_value source = samples::value_for(33);
    const auto before = tagging_allocator::outstanding();
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        tagging_allocator::fail_nth_allocation(n);
        EXPECT_THROW(sdk::io_value copy(source), std::bad_alloc);
        tagging_allocator::fail_nth_allocation(0);
        EXPECT_EQ(tagging_allocator::outstanding(), before);
    }
}

TEST(Value, BasicTypeSetsTheTopBitForArraysOnly) {
    EXPECT_EQ(sdk::io_value::p_basic_type(dt{dt::u8, 0, 1, 4}), dt::u8 | 0x80000000u);
    EXPECT_EQ(sdk::io_value::p_basic_type(dt{dt::u8, 0, 0, 4}), static_cast<std::uint32_t>(dt::u8));
    EXPECT_EQ(sdk::io_value(util::array<int>{}).p_basic_type(), dt::i32 | 0x80000000u);
}

}  // namespace
