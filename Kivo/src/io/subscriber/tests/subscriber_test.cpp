#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/kivo/subscriber/subscriber.hpp>

namespace lumo::kivo {
// The live item is only ever referred to through weak pointers here; any complete type will do.
class io_item {};
}  // namespace lumo::kivo

namespace {

using lumo::kivo::io_item_dynamic_property;
using lumo::kivo::subscription_status;
namespace v2 = lumo::iosdk::v2;

struct recording_subscriber : lumo::kivo::subscriber {
    std::mutex mutex;
    std::vector<std::pair<int, subscription_status>> statuses;  // every on_status call
    std::vector<subscription_status> changes;                   // on_status_changed
    std::vector<int> values;                                    // on_value property numbers
    int value_changes = 0;

protected:
    void on_status(io_item_dynamic_property p, subscription_status s) override {
        {
            std::lock_guard lock(mutex);
            statuses.emplace_back(static_cast<int>(p), s);
        }
        subscriber::on_status(p, s);
    }
    void on_status_changed(subscription_status s) override {
        std::lock_guard lock(mutex);
        changes.push_back(s);
    }
    void on_value(io_item_dynamic_property p, const v2::io_data_value& v, v2::guid origin) override {
        {
            std::lock_guard lock(mutex);
            values.push_back(static_cast<int>(p));
        }
        subscriber::on_value(p, v, origin);
    }
    void on_value_changed(const v2::io_data_value&, v2::guid) override {
        std::lock_guard lock(mutex);
        ++value_changes;
    }
};

std::shared_ptr<recording_subscriber> in_status(subscription_status s) {
    auto sub = std::make_shared<recording_subscriber>();
    // Reach the wanted status along allowed transitions, then forget the notifications.
    if (s == subscription_status::terminated || s == subscription_status::failed || s == subscription_status::active ||
        s == subscription_status::gone)
        sub->update_status(s);
    EXPECT_EQ(sub->status(), s);
    sub->statuses.clear();
    sub->changes.clear();
    return sub;
}

TEST(Subscriber, TransitionTableWithNotificationCounts) {
    using s = subscription_status;
    const s all[] = {s::pending, s::active, s::terminated, s::failed, s::gone};
    // allowed[from][to]
    const bool allowed[5][5] = {
        /* pending    */ {false, true, true, true, true},
        /* active     */ {false, false, true, false, true},
        /* terminated */ {false, false, false, false, false},
        /* failed     */ {false, false, true, false, false},
        /* gone       */ {false, true, true, true, false},
    };
    for (const auto from : all) {
        for (const auto to : all) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(from) << " -> " << static_cast<int>(to));
            auto sub = in_status(from);
            sub->update_status(to);
            const bool ok = allowed[static_cast<int>(from)][static_cast<int>(to)];
            EXPECT_EQ(sub->status(), ok ? to : from);
            if (!ok) {
                EXPECT_TRUE(sub->statuses.empty());
                continue;
            }
            // property 0 first; a change to anything but active fans out to properties 1..11 in order
            const std::size_t expected_calls = to == s::active ? 1 : 12;
            ASSERT_EQ(sub->statuses.size(), expected_calls);
            for (std::size_t i = 0; i < expected_calls; ++i)
                EXPECT_EQ(sub->statuses[i], std::make_pair(static_cast<int>(i), to));
            EXPECT_EQ(sub->changes, std::vector<s>{to});
        }
    }
}

TEST(Subscriber, ValuesActivateAndFlowOnlyWhileActive) {
    const v2::io_data_value value(v2::io_value(42), v2::io_data_value::value_quality::good);
    const v2::guid writer(1, 2);

    auto pending = in_status(subscription_status::pending);
    pending->deliver_value(io_item_dynamic_property::stepsize, value, {});
    EXPECT_EQ(pending->status(), subscription_status::pending);  // property values do not activate
    EXPECT_TRUE(pending->values.empty());
    pending->deliver_value(io_item_dynamic_property::value, value, writer);
    EXPECT_EQ(pending->statuses, (std::vector<std::pair<int, subscription_status>>{{0, subscription_status::active}}));
    EXPECT_EQ(pending->values, std::vector<int>{0});
    EXPECT_EQ(pending->value_changes, 1);
    pending->deliver_value(io_item_dynamic_property::warn_max, value, {});
    EXPECT_EQ(pending->values, (std::vector<int>{0, 9}));
    EXPECT_EQ(pending->value_changes, 1);  // only the value itself reaches on_value_changed

    auto gone = in_status(subscription_status::gone);
    gone->deliver_value(io_item_dynamic_property::value, value, {});
    EXPECT_EQ(gone->status(), subscription_status::active);
    EXPECT_EQ(gone->value_changes, 1);

    for (const auto dead : {subscription_status::failed, subscription_status::terminated}) {
        auto sub = in_status(dead);
        sub->deliver_value(io_item_dynamic_property::value, value, {});
        EXPECT_EQ(sub->status(), dead);
        EXPECT_TRUE(sub->statuses.empty());
        EXPECT_TRUE(sub->values.empty());
    }
}

TEST(Subscriber, TargetIsWeak) {
    auto sub = std::make_shared<recording_subscriber>();
    EXPECT_EQ(sub->target(), nullptr);
    auto item = std::make_shared<lumo::kivo::io_item>();
    sub->set_target(item);
    EXPECT_EQ(sub->target(), item);
    sub->reset_target();
    EXPECT_EQ(sub->target(), nullptr);
    sub->set_target(item);
    item.reset();
    EXPECT_EQ(sub->target(), nullptr);
}

TEST(Subscriber, ConcurrentTerminateAndGoneNotifyEachAcceptedTransitionOnce) {
    int terminated_first = 0, gone_first = 0;
    for (int round = 0; round < 300; ++round) {
        auto sub = in_status(subscription_status::active);
        std::barrier start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            sub->update_status(subscription_status::terminated);
        });
        std::thread b([&] {
            start.arrive_and_wait();
            sub->update_status(subscription_status::gone);
        });
        a.join();
        b.join();

        // Terminated always ends it: directly, or after gone. Each accepted transition is notified once
        // for every property; the two threads may record their notifications in either order.
        ASSERT_EQ(sub->status(), subscription_status::terminated);
        auto count = [&](subscription_status s) {
            return std::count_if(sub->statuses.begin(), sub->statuses.end(), [&](auto& e) { return e.second == s; });
        };
        ASSERT_EQ(count(subscription_status::terminated), 12);
        const auto gone = count(subscription_status::gone);
        ASSERT_TRUE(gone == 0 || gone == 12) << gone;
        ASSERT_EQ(sub->changes.size(), gone ? 2u : 1u);
        ++(gone ? gone_first : terminated_first);
    }
    EXPECT_EQ(terminated_first + gone_first, 300);
    RecordProperty("terminated_first", terminated_first);
    RecordProperty("gone_first", gone_first);
}

}  // namespace
