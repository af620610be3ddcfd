// Identifiers, timestamped values and the per-identifier result containers.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/results.hpp>

#include "tagging_allocator.hpp"

namespace {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;
using quality = sdk::io_data_value::value_quality;
using sdk::plc_identifier;

bool is_no_result(const sdk::io_error& e) { return e == sdk::io_errc::no_result; }

TEST(PlcIdentifier, HalvesCompareByKindAndContent) {
    EXPECT_FALSE(plc_identifier("5") == plc_identifier(5));
    EXPECT_TRUE(plc_identifier("5", 1) == plc_identifier("5", 1));
    EXPECT_FALSE(plc_identifier("5", 1) == plc_identifier("5", 2));
    EXPECT_FALSE(plc_identifier("ab") == plc_identifier(std::string_view("ab\0", 3)));
    EXPECT_TRUE(plc_identifier() == plc_identifier(sdk::plc_identifier::part(), sdk::plc_identifier::part()));

    plc_identifier original("tag", "ns");
    plc_identifier copy = original;
    EXPECT_NE(copy.node().text_value().buffer(), original.node().text_value().buffer());
    plc_identifier moved = std::move(original);
    EXPECT_TRUE(original.node().is_empty());
    EXPECT_TRUE(original.ns().is_empty());
    EXPECT_TRUE(moved == copy);
}

TEST(PlcIdentifier, FailedCopyAssignmentOfAPartLeavesItAsItWas) {
    const plc_identifier::part source("a longer text");
    plc_identifier::part target("kept");
    const auto before = tagging_allocator::outstanding();
    tagging_allocator::fail_nth_allocation(1);
    EXPECT_THROW(target = source, std::bad_alloc);
    ASSERT_TRUE(target.is_text());
    EXPECT_EQ(target.text_value().view(), "kept");
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(DataValue, EmptinessAndQuality) {
    const sdk::io_data_value empty_good(sdk::io_value(), quality::good);
    EXPECT_TRUE(empty_good.empty());
    EXPECT_TRUE(empty_good.good());

    const sdk::io_data_value zero(sdk::io_value(0), quality::good);
    EXPECT_FALSE(zero.empty());

    const sdk::io_data_value neither(sdk::io_value(1), static_cast<quality>(0));
    EXPECT_FALSE(neither.good());
    EXPECT_FALSE(neither.bad());

    const sdk::io_data_value not_found(sdk::io_value(), quality::bad_not_found);
    EXPECT_TRUE(not_found.bad());
    EXPECT_FALSE(not_found.good());
    EXPECT_EQ(static_cast<std::uint32_t>(quality::bad_not_connected), 0x80000001u);
}

TEST(DataValue, ConstructorLeavesTimeUnsetSetterStampsNow) {
    sdk::io_data_value v(sdk::io_value(1), quality::good);
    EXPECT_EQ(v.timestamp().ticks(), 0);
    const auto before = sdk::io_timestamp::now();
    v.value(sdk::io_value(2), quality::bad);
    const auto after = sdk::io_timestamp::now();
    EXPECT_GE(v.timestamp(), before);
    EXPECT_LE(v.timestamp(), after);
    EXPECT_EQ(v.quality(), quality::bad);

    sdk::io_value taken = std::move(v).value();
    EXPECT_EQ(*taken.get_if<int>(), 2);
}

TEST(DataValue, TimestampsReachBeyond2262) {
    using namespace std::chrono;
    const sys_days year_3000 = year{3000} / January / 1;
    const sdk::io_timestamp t(time_point_cast<sdk::io_timestamp::duration>(year_3000));
    EXPECT_EQ(t.ticks(), 325036800000000000LL);  // 32503680000 s since 1970, in 100 ns ticks
    EXPECT_EQ(floor<days>(t.time()), year_3000);
}

std::vector<plc_identifier> ids(std::initializer_list<plc_identifier> list) { return list; }

TEST(ReadResult, PreparedEntriesSayNoResult) {
    const auto list = ids({plc_identifier("a"), plc_identifier(2), plc_identifier("c", 7)});
    const sdk::read_result r(list);
    ASSERT_EQ(r.size(), 3u);
    for (const auto& entry : r) {
        EXPECT_TRUE(is_no_result(entry.error));
        EXPECT_TRUE(entry.value.empty());
        EXPECT_EQ(entry.value.timestamp().ticks(), 0);
    }
    EXPECT_TRUE(r[2].identifier == plc_identifier("c", 7));

    const sdk::read_result none(std::vector<plc_identifier>{});
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.begin(), nullptr);
}

TEST(ReadResult, SetByIdentifierFillsTheFirstMatchOnlyAndIgnoresUnknowns) {
    const auto list = ids({plc_identifier("x"), plc_identifier("x"), plc_identifier("y")});
    sdk::read_result r(list);
    r.set(plc_identifier("x"), sdk::io_data_value(sdk::io_value(5), sdk::io_timestamp(100), quality::good));
    r.set(plc_identifier("unknown"), sdk::make_io_error(sdk::io_errc::not_found));
    EXPECT_EQ(r[0].error.code(), 0);
    EXPECT_EQ(*r[0].value.value().get_if<int>(), 5);
    EXPECT_EQ(r[0].value.timestamp().ticks(), 100);
    EXPECT_TRUE(is_no_result(r[1].error));
    EXPECT_TRUE(is_no_result(r[2].error));
    EXPECT_EQ(r.find(plc_identifier("y")), &r[2]);
    EXPECT_EQ(r.find(plc_identifier("z")), nullptr);

    // An error after a value empties the value and its timestamp.
    r.set(0, sdk::make_io_error(sdk::io_errc::not_found));
    EXPECT_TRUE(r[0].value.empty());
    EXPECT_EQ(r[0].value.timestamp().ticks(), 0);
    EXPECT_EQ(r[0].error.code(), 1);
}

TEST(ReadResult, ResizeKeepsEntriesAndAddsDefaults) {
    const auto list = ids({plc_identifier("a"), plc_identifier("b")});
    sdk::read_result r(list);
    r.set(1, sdk::io_data_value(sdk::io_value("kept"), quality::good));
    const auto* block = r.begin();
    r.resize(2);
    EXPECT_EQ(r.begin(), block);

    r.resize(4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0].identifier == plc_identifier("a"));
    EXPECT_EQ(r[1].value.value().get_if<util::string>()->view(), "kept");
    for (std::uint64_t i : {2u, 3u}) {
        EXPECT_EQ(r[i].error.code(), 0);
        EXPECT_TRUE(r[i].identifier.node().is_empty());
        EXPECT_TRUE(r[i].value.empty());
        EXPECT_EQ(static_cast<int>(r[i].value.quality()), 0);
    }
    r.resize(0);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.begin(), nullptr);
}

TEST(ReadResult, AssignOfAShorterListPreparesEveryEntryAnew) {
    sdk::read_result r(ids({plc_identifier(1), plc_identifier(2), plc_identifier(3)}));
    r.set(0, sdk::io_data_value(sdk::io_value(1), quality::good));
    r.assign(ids({plc_identifier("p"), plc_identifier("q")}));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].identifier == plc_identifier("p"));
    EXPECT_TRUE(r[0].value.empty());
    EXPECT_TRUE(is_no_result(r[0].error));
    EXPECT_TRUE(r[1].identifier == plc_identifier("q"));
}

TEST(ReadResult, FailedConstructionLeavesNothingBehind) {
    const auto list = ids({plc_identifier("first text"), plc_identifier("second text"), plc_identifier(3)});
    const auto before = tagging_allocator::outstanding();
    tagging_allocator::fail_nth_allocation(3);  // block, first text, then the second text fails
    EXPECT_THROW(sdk::read_result r(list), std::bad_alloc);
    tagging_allocator::fail_nth_allocation(0);
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(WriteResult, SameRulesWithErrorsOnly) {
    sdk::write_result w(ids({plc_identifier(1, 1), plc_identifier(1, 2)}));
    EXPECT_TRUE(is_no_result(w[0].error));
    w.set(plc_identifier(1, 2), sdk::io_error());
    EXPECT_TRUE(is_no_result(w[0].error));
    EXPECT_EQ(w[1].error.code(), 0);
    w.resize(3);
    EXPECT_EQ(w[2].error.code(), 0);
    w.assign(ids({plc_identifier("z")}));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(is_no_result(w[0].error));
}

class counted_handle final : public sdk::make_object_implementation<sdk::interfaces::object> {
public:
    explicit counted_handle(int* destroyed) : destroyed_(destroyed) {}
    ~counted_handle() override { ++*destroyed_; }

private:
    int* destroyed_;
};

std::int64_t count_of(sdk::interfaces::object* o) {
    o->add_ref();
    return o->release();
}

TEST(SubscriptionId, ObjectKindIsCountedAndMovesWithoutTouchingTheCount) {
    int destroyed = 0;
    auto* object = new counted_handle(&destroyed);
    {
        sdk::subscription_id id = sdk::subscription_id::adopt(object);
        EXPECT_EQ(count_of(object), 1);
        sdk::subscription_id copy = id;
        EXPECT_EQ(count_of(object), 2);
        sdk::subscription_id moved = std::move(copy);
        EXPECT_EQ(copy.kind(), sdk::subscription_id::empty);
        EXPECT_EQ(copy.payload(), 0u);
        EXPECT_EQ(count_of(object), 2);
    }
    EXPECT_EQ(destroyed, 1);

    const sdk::subscription_id plain(sdk::subscription_id::plain, 42);
    const sdk::subscription_id plain_copy = plain;
    EXPECT_EQ(plain_copy.payload(), 42u);
    EXPECT_EQ(plain_copy.get_object(), nullptr);
}

std::vector<std::string> nodes_in_order(const sdk::subscription_result& r) {
    std::vector<std::string> out;
    for (auto it = r.begin(); it != r.end(); ++it) {
        const auto& node = it->identifier.node();
        out.push_back(node.is_empty()    ? "<empty>"
                      : node.is_number() ? std::to_string(node.number_value())
                                         : std::string(node.text_value().view()));
    }
    return out;
}

TEST(SubscriptionResult, OrderedByNodeOnlyEmptyThenNumbersThenTexts) {
    sdk::subscription_result r;
    const sdk::io_data_type i32{sdk::io_data_type::i32, 0, 0, 0};
    for (const plc_identifier& id : ids({plc_identifier("b"), plc_identifier(3), plc_identifier("a"), plc_identifier(1),
                                         plc_identifier("ab"), plc_identifier(), plc_identifier(20)}))
        r.set(id, i32, 100, sdk::subscription_id());
    EXPECT_EQ(nodes_in_order(r), (std::vector<std::string>{"<empty>", "1", "3", "20", "a", "ab", "b"}));
    EXPECT_EQ(r.size(), 7u);
}

TEST(SubscriptionResult, SameNodeReplacesTheEntryWhateverTheNamespace) {
    sdk::subscription_result r;
    int destroyed = 0;
    r.set(plc_identifier(7, 1), sdk::io_data_type{sdk::io_data_type::u16, 0, 0, 0}, 250,
          sdk::subscription_id::adopt(new counted_handle(&destroyed)));
    r.set(plc_identifier(7, 2), sdk::make_io_error(sdk::io_errc::not_found));
    EXPECT_EQ(destroyed, 1);  // the replaced id was released
    ASSERT_EQ(r.size(), 1u);
    const auto& entry = r.get(plc_identifier(7));
    EXPECT_TRUE(entry.identifier == plc_identifier(7, 2));
    EXPECT_EQ(entry.error.code(), 1);
    EXPECT_EQ(entry.interval, 0u);
    EXPECT_EQ(entry.data_type, sdk::io_data_type{});
    EXPECT_TRUE(r.has(plc_identifier(7, 99)));

    r.set(plc_identifier(7, 3), sdk::io_data_type{sdk::io_data_type::u16, 0, 0, 0}, 500, sdk::subscription_id());
    EXPECT_EQ(r[plc_identifier(7)].error.code(), 0);
    EXPECT_EQ(r[plc_identifier(7)].interval, 500u);
}

TEST(SubscriptionResult, MissingEntriesAnswerTheSharedEmptyEntry) {
    sdk::subscription_result r;
    const auto& missing = r.get(plc_identifier("nothing"));
    EXPECT_EQ(&missing, &r[plc_identifier(12)]);
    EXPECT_EQ(missing.error.code(), 0);
    EXPECT_EQ(missing.data_type, sdk::io_data_type{});
    EXPECT_EQ(missing.interval, 0u);
    EXPECT_TRUE(missing.id.is_empty());
    EXPECT_EQ(r.remove(plc_identifier("nothing")), 0u);

    r.set(plc_identifier("x"), sdk::make_io_error(sdk::io_errc::not_supported));
    EXPECT_EQ(r.remove(plc_identifier("x", 5)), 1u);
    EXPECT_FALSE(r.has(plc_identifier("x")));
}

TEST(SubscriptionResult, IteratorsCopyMoveAndCompare) {
    sdk::subscription_result r;
    r.set(plc_identifier(1), sdk::io_data_type{}, 1, sdk::subscription_id());
    r.set(plc_identifier(2), sdk::io_data_type{}, 2, sdk::subscription_id());

    auto it = r.begin();
    auto previous = it++;
    EXPECT_EQ(previous->interval, 1u);
    EXPECT_EQ(it->interval, 2u);
    auto copy = it;
    ++it;
    EXPECT_TRUE(it == r.end());
    EXPECT_FALSE(copy == r.end());

    sdk::subscription_result::const_iterator moved(std::move(copy));
    EXPECT_TRUE(copy == sdk::subscription_result::const_iterator());  // holds nothing
    EXPECT_FALSE(copy == r.end());
    EXPECT_EQ((*moved).interval, 2u);

    sdk::subscription_result empty;
    EXPECT_TRUE(empty.begin() == empty.end());
}

}  // namespace
