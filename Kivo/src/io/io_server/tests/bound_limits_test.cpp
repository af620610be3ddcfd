// Limits and tolerance bounds that follow other items, seen by a subscriber of the item that owns them.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using prop = io_item_dynamic_property;
using quality = sdk::io_data_value::value_quality;

// Also writes down the statuses the item reports for its properties.
class property_recorder final : public recording_subscriber {
public:
    std::vector<std::pair<prop, subscription_status>> property_statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // The values announced for one property, in order.
    static std::vector<sdk::io_data_value> values_of(const std::vector<event>& events, prop p) {
        std::vector<sdk::io_data_value> out;
        for (const auto& e : events)
            if (e.kind == event::value && e.property == p) out.push_back(e.data);
        return out;
    }
    std::vector<sdk::io_data_value> values_of(prop p) const { return values_of(events(), p); }

protected:
    void on_status(prop property, subscription_status status) override {
        recording_subscriber::on_status(property, status);
        std::lock_guard lock(mutex_);
        statuses_.emplace_back(property, status);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<prop, subscription_status>> statuses_;
};

sdk::io_data_value text(const char* alias) { return sdk::io_data_value(sdk::io_value(alias), quality::good); }

class bound_limits_test : public io_fixture {
protected:
    void SetUp() override {
        io_fixture::SetUp();
        for (const char* alias : {"main", "limit", "other", "offset"})
            define(item_def(alias, sdk::plc_identifier(alias)));
        connect();
        extension_->set_value(sdk::plc_identifier("main"), good(sdk::io_value(1), 1));
        server_->start_worker();
        recorder_ = std::make_shared<property_recorder>();
        server_->queue_subscriptions({{"main", recorder_}});
        handle_ = item_subscription(server_, "main", recorder_);
        ASSERT_TRUE(recorder_->wait_for_values(1));
        main_ = server_->find_item("main");
        ASSERT_TRUE(main_);
    }
    void TearDown() override {
        main_.reset();
        handle_.reset();
        io_fixture::TearDown();
    }
    // Waits until the property's latest announcement satisfies `f`.
    template <class F>
    bool announced(prop p, F&& f) {
        // The predicate runs under the recorder's lock: it reads the events it is given.
        return recorder_->wait_for([&](const auto& events) {
            const auto v = property_recorder::values_of(events, p);
            return !v.empty() && f(v.back());
        });
    }
    // Delivers a value of a subscribed item from the plug-in, once the worker has subscribed it.
    void push(const char* alias, sdk::io_data_value v) {
        ASSERT_TRUE(eventually([&] { return extension_->is_subscribed(sdk::plc_identifier(alias)); }));
        extension_->push(sdk::plc_identifier(alias), std::move(v));
        extension_->flush();
    }

    std::shared_ptr<property_recorder> recorder_;
    item_subscription handle_;
    std::shared_ptr<io_item> main_;
};

TEST_F(bound_limits_test, a_limit_follows_its_item_rebinds_and_ends_with_a_number) {
    main_->set_min(text("limit"));
    EXPECT_EQ(main_->get_min_definition(), text("limit"));
    EXPECT_TRUE(main_->get_min().empty());

    push("limit", good(sdk::io_value(5), 50));
    ASSERT_TRUE(announced(prop::display_min, [](const auto& v) { return v == good(sdk::io_value(5), 50); }));
    EXPECT_EQ(main_->get_min(), good(sdk::io_value(5), 50));
    EXPECT_EQ(main_->get_min_definition(), text("limit"));
    // A repeated value with a new timestamp is copied again.
    push("limit", good(sdk::io_value(5), 60));
    ASSERT_TRUE(announced(prop::display_min, [](const auto& v) { return v.timestamp().ticks() == 60; }));

    // Rebinding to an alias without a definition: the old binding empties the limit, the failure reaches the
    // subscribers as status 3 for the property.
    recorder_->clear();
    main_->set_min(text("nosuch"));
    EXPECT_EQ(main_->get_min_definition(), text("nosuch"));
    ASSERT_TRUE(eventually([&] {
        const auto s = recorder_->property_statuses();
        return std::find(s.begin(), s.end(), std::pair(prop::display_min, subscription_status::failed)) != s.end();
    }));
    const auto values = recorder_->values_of(prop::display_min);
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(values.front().empty());
    EXPECT_TRUE(main_->get_min().empty());

    // A number ends the binding: stored, announced, and read back as the definition.
    main_->set_min(good(sdk::io_value(3.5), 70));
    EXPECT_EQ(main_->get_min(), good(sdk::io_value(3.5), 70));
    EXPECT_EQ(main_->get_min_definition(), good(sdk::io_value(3.5), 70));
    EXPECT_EQ(recorder_->values_of(prop::display_min).back(), good(sdk::io_value(3.5), 70));
}

TEST_F(bound_limits_test, every_bindable_limit_follows_and_reads_back_its_alias) {
    struct setter {
        prop p;
        void (io_item::*set)(sdk::io_data_value);
        sdk::io_data_value (io_item::*get)() const;
        sdk::io_data_value (io_item::*definition)() const;
    };
    const std::vector<setter> setters = {
        {prop::display_max, &io_item::set_max, &io_item::get_max, &io_item::get_max_definition},
        {prop::stepsize, &io_item::set_step, &io_item::get_step, &io_item::get_step_definition},
        {prop::warn_min, &io_item::set_warn_min, &io_item::get_warn_min, &io_item::get_warn_min_definition},
        {prop::warn_max, &io_item::set_warn_max, &io_item::get_warn_max, &io_item::get_warn_max_definition},
        {prop::prewarn_min, &io_item::set_prewarn_min, &io_item::get_prewarn_min, &io_item::get_prewarn_min_definition},
        {prop::prewarn_max, &io_item::set_prewarn_max, &io_item::get_prewarn_max, &io_item::get_prewarn_max_definition},
        {prop::display_trend_min, &io_item::set_trend_min, &io_item::get_trend_min, nullptr},
        {prop::display_trend_max, &io_item::set_trend_max, &io_item::get_trend_max, nullptr},
    };
    for (const auto& s : setters) ((*main_).*s.set)(text("other"));
    push("other", good(sdk::io_value(9u), 90));
    for (const auto& s : setters) {
        SCOPED_TRACE(to_string(s.p));
        ASSERT_TRUE(announced(s.p, [](const auto& v) { return v == good(sdk::io_value(9u), 90); }));
        EXPECT_EQ(((*main_).*s.get)(), good(sdk::io_value(9u), 90));
        if (s.definition) {
            EXPECT_EQ(((*main_).*s.definition)(), text("other"));
        }
    }
}

TEST_F(bound_limits_test, a_tolerance_side_follows_its_item_and_an_offset_item) {
    // upper = offset + limit * (0.5 + 1), the offset an item, the relative offset a double constant.
    main_->set_tolerance_upper(text("limit"), text("offset"), good(sdk::io_value(0.5), 7));
    EXPECT_EQ(main_->get_tolerance_upper_definition(), text("limit"));
    // Nothing delivered yet: empty, "no value" quality, carrying the constant's timestamp.
    ASSERT_TRUE(announced(prop::tolerance_upper, [](const auto& v) {
        return v.empty() && static_cast<std::uint32_t>(v.quality()) == 0x80000002u;
    }));

    push("limit", good(sdk::io_value(10), 5));
    push("offset", good(sdk::io_value(2), 9));
    ASSERT_TRUE(announced(prop::tolerance_upper, [](const auto& v) { return v == good(sdk::io_value(17.0), 9); }));
    EXPECT_EQ(main_->get_tolerance_upper().value().index(), 13u);

    push("limit", good(sdk::io_value(20), 30));
    ASSERT_TRUE(announced(prop::tolerance_upper, [](const auto& v) { return v == good(sdk::io_value(32.0), 30); }));

    // The lower side with both offsets missing is the followed item's value in its own kind.
    main_->set_tolerance_lower(text("limit"));
    push("limit", good(sdk::io_value(static_cast<short>(4)), 40));
    ASSERT_TRUE(announced(prop::tolerance_lower, [](const auto& v) { return v == good(sdk::io_value(4), 40); }));

    // A number ends the binding; the offsets play no part.
    main_->set_tolerance_upper(good(sdk::io_value(10), 50), good(sdk::io_value(2), 50), good(sdk::io_value(1), 50));
    EXPECT_EQ(main_->get_tolerance_upper(), good(sdk::io_value(10), 50));
    EXPECT_EQ(main_->get_tolerance_upper_definition(), good(sdk::io_value(10), 50));
    // Later values of the formerly followed items no longer reach the side.
    push("offset", good(sdk::io_value(100), 60));
    EXPECT_EQ(main_->get_tolerance_upper(), good(sdk::io_value(10), 50));
}

TEST_F(bound_limits_test, a_failed_tolerance_item_empties_the_side_and_reports_the_status) {
    main_->set_tolerance_lower(text("nosuch"));
    ASSERT_TRUE(eventually([&] {
        const auto s = recorder_->property_statuses();
        return std::find(s.begin(), s.end(), std::pair(prop::tolerance_lower, subscription_status::failed)) != s.end();
    }));
    const auto bound = main_->get_tolerance_lower();
    EXPECT_TRUE(bound.empty());
    EXPECT_EQ(static_cast<std::uint32_t>(bound.quality()), 0u);
    EXPECT_EQ(main_->get_tolerance_lower_definition(), text("nosuch"));
}

TEST_F(bound_limits_test, a_text_set_after_the_server_is_gone_is_a_plain_value) {
    auto lone = std::make_shared<io_item>("lone", sdk::plc_identifier("lone"), "fake", std::weak_ptr<io_source>{},
                                          std::weak_ptr<io_server>{});
    lone->set_warn_max(text("limit"));
    EXPECT_EQ(lone->get_warn_max(), text("limit"));
    EXPECT_EQ(lone->get_warn_max_definition(), text("limit"));
    lone->set_tolerance_upper(text("limit"));
    EXPECT_EQ(lone->get_tolerance_upper(), text("limit"));
}

TEST_F(bound_limits_test, the_definition_sets_both_tolerance_sides_with_their_offsets) {
    auto def = item_def("banded", sdk::plc_identifier("banded"));
    using band = item_config::item_t::linear_transform_t;
    def.tolerances = item_config::item_t::tolerance_t{band{std::string("limit"), std::monostate{}, 0.5},
                                                      band{std::int64_t{10}, std::int64_t{2}, std::int64_t{1}}};
    define(def);
    std::error_code ec;
    const auto item = server_->create_item_for_subscription("banded", ec);
    ASSERT_TRUE(item) << ec.message();
    // The upper side is a constant: the offsets play no part.
    EXPECT_EQ(item->get_tolerance_upper().value(), sdk::io_value(10LL));
    EXPECT_EQ(item->get_tolerance_lower_definition(), text("limit"));
    // Until the followed item delivers, the lower side has no value.
    EXPECT_EQ(static_cast<std::uint32_t>(item->get_tolerance_lower().quality()), 0x80000002u);
    push("limit", good(sdk::io_value(4), 80));
    // 0 + 4 * (0.5 + 1); the constant relative offset carries the definition's load time, the latest of the three.
    ASSERT_TRUE(eventually([&] { return item->get_tolerance_lower().value() == sdk::io_value(6.0); }));
    EXPECT_TRUE(item->get_tolerance_lower().good());
    EXPECT_GT(item->get_tolerance_lower().timestamp().ticks(), 80);
}

}  // namespace
}  // namespace lumo::kivo::io_test
