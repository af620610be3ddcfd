// Live items: properties, subscribers and the value side (writes, compare-and-exchange, attribution).

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using status = subscription_status;
using prop = io_item_dynamic_property;

class item_test : public io_fixture {
protected:
    void SetUp() override {
        io_fixture::SetUp();
        connect();
        item_ = std::make_shared<io_item>("a", sdk::plc_identifier("v"), "fake", source_, server_);
        ASSERT_FALSE(source_->subscribe({item_}, 0).failed());
    }
    void deliver(sdk::io_data_value v) {
        extension_->push(sdk::plc_identifier("v"), std::move(v));
        extension_->flush();
    }
    std::shared_ptr<recording_subscriber> follow() {
        auto s = std::make_shared<recording_subscriber>();
        item_->add_subscriber(s);
        return s;
    }
    std::shared_ptr<io_item> item_;
};

TEST_F(item_test, definition_and_property_defaults) {
    auto def = item_def("a", sdk::plc_identifier("v"));
    def.unit = std::int64_t{-12};
    def.display_limits = item_config::item_t::limits_t{std::int64_t{-5}, 10.5};
    def.access_group = "operators";
    auto item = io_item::create(def, item_access_right_list::parse("admin:7"), log_.logger, nullptr, {});
    EXPECT_EQ(item->get_unit(), "-12");
    EXPECT_EQ(item->get_min().value(), sdk::io_value(-5LL));
    EXPECT_EQ(item->get_min().quality(), sdk::io_data_value::value_quality::good);
    EXPECT_EQ(item->get_trend_min(), item->get_min());  // unset trend limits fall back
    item->set_trend_min(good(sdk::io_value(0), 1));
    EXPECT_EQ(item->get_trend_min().value(), sdk::io_value(0));
    EXPECT_TRUE(item->get_warn_max().empty());
    EXPECT_EQ(item->get_access_group(), "operators");
    EXPECT_FALSE(item->get_source());
    EXPECT_TRUE(item->is_writable());

    auto bad = item_def("b", sdk::plc_identifier("v"));
    bad.property_path = "a[0]b";
    try {
        io_item::create(bad, item_access_right_list{}, log_.logger, nullptr, {});
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(io_server_errc::invalid_configuration));
    }
    EXPECT_NE(log_text().find("Failed to parse property path\n  what(): Expected accessor but got something else\n"
                              "  property_path(): a[0]b\n                       ^"),
              std::string::npos);
    // A bad path leaves the previous one in force.
    item->set_property_path(std::string("x"));
    EXPECT_THROW(item->set_property_path(std::string(".y")), property_path_parser_error);
    EXPECT_EQ(item->get_property_path()->segments().size(), 1u);
}

TEST_F(item_test, subscribers_receive_state_then_changes) {
    auto early = follow();
    item_->set_warn_max(good(sdk::io_value(9), 1));  // before the first value: not announced
    EXPECT_TRUE(early->events().empty());
    deliver(good(sdk::io_value(1), 100));
    ASSERT_EQ(early->events().size(), 3u);  // status 1, warn_max, value
    EXPECT_EQ(early->events()[1].property, prop::warn_max);

    item_->set_prewarn_max(good(sdk::io_value(8), 2));  // announced with its own number
    EXPECT_EQ(early->events().back().property, prop::prewarn_max);
    item_->set_recording_threshold(good(sdk::io_value("x"), 3));  // never announced
    EXPECT_EQ(early->events().size(), 4u);

    auto late = follow();  // attached to an item that has a value: its state at once
    ASSERT_EQ(late->events().size(), 4u);
    EXPECT_EQ(late->events()[0].status_value, status::active);
    EXPECT_EQ(late->events()[1].property, prop::prewarn_max);
    EXPECT_EQ(late->events()[2].property, prop::warn_max);
    EXPECT_EQ(late->events()[3].data, good(sdk::io_value(1), 100));

    // Attached twice: everything twice; one removal takes both entries.
    auto twice = std::make_shared<recording_subscriber>();
    item_->add_subscriber(twice);
    item_->add_subscriber(twice);
    twice->clear();
    deliver(good(sdk::io_value(2), 200));
    EXPECT_EQ(twice->value_count(), 2u);
    item_->remove_subscriber(twice);
    EXPECT_EQ(item_->get_subscribers().size(), 2u);

    // A dead subscriber is pruned at the next announcement.
    late.reset();
    deliver(good(sdk::io_value(3), 300));
    EXPECT_EQ(static_cast<const io_item&>(*item_).get_subscribers().size(), 1u);
}

TEST_F(item_test, writes_compare_exchange_and_attribution) {
    const sdk::guid alice(1, 1), bob(2, 2);
    auto s = follow();
    deliver(good(sdk::io_value(1), 100));

    // A write of the cached value leaves nothing pending; compare-exchange then compares with the current value.
    std::error_code ec;
    item_->write(sdk::io_value(1), alice, ec);
    ASSERT_FALSE(ec);
    sdk::io_value expected(1);
    EXPECT_TRUE(item_->compare_exchange(expected, sdk::io_value(5), bob, ec));
    ASSERT_FALSE(ec);
    EXPECT_EQ(item_->get_value().timestamp().ticks(), 0);

    // The source reports something else: compare-exchange keeps comparing with the written value.
    deliver(good(sdk::io_value(7), 200));
    expected = sdk::io_value(7);
    EXPECT_FALSE(item_->compare_exchange(expected, sdk::io_value(9), bob, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(expected, sdk::io_value(5));
    EXPECT_EQ(extension_->writes().size(), 2u);  // the refused exchange wrote nothing
    // That change was attributed to the last writer, once.
    EXPECT_EQ(s->events().back().writer, bob);
    deliver(good(sdk::io_value(5), 300));
    EXPECT_EQ(s->events().back().writer, sdk::guid{});

    // A bad value after a write is stored with nobody as writer; the next good value takes the writer.
    item_->write(sdk::io_value(6), alice, ec);
    deliver(sdk::io_data_value(sdk::io_value(6), sdk::io_timestamp(400), sdk::io_data_value::value_quality::bad));
    EXPECT_EQ(s->events().back().writer, sdk::guid{});
    deliver(good(sdk::io_value(6), 500));
    EXPECT_EQ(s->events().back().writer, alice);

    // A failed write changes nothing.
    extension_->fail_writes_of(sdk::plc_identifier("v"), sdk::make_io_error(sdk::io_errc::not_supported));
    const auto before = item_->get_value();
    item_->write(sdk::io_value(99), alice, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::unspecified));
    EXPECT_EQ(item_->get_value(), before);

    // Without a source.
    auto orphan = std::make_shared<io_item>("o", sdk::plc_identifier("o"), "none", std::weak_ptr<io_source>{},
                                            std::weak_ptr<io_server>{});
    std::error_code orphan_ec;
    EXPECT_TRUE(orphan->read(orphan_ec).value().empty());
    EXPECT_EQ(orphan_ec, make_error_code(io_server_errc::invalid_io_source));
}

TEST_F(item_test, property_path_narrows_delivered_values) {
    item_->set_property_path(std::string("[1]"));
    auto s = follow();
    deliver(good(sdk::io_value(sdk::utility::array<int>{4, 5}), 100));
    EXPECT_EQ(item_->get_value(), good(sdk::io_value(5), 100));
    EXPECT_EQ(item_->get_raw_value().value(), sdk::io_value(sdk::utility::array<int>{4, 5}));
    deliver(good(sdk::io_value(sdk::utility::array<int>{4}), 200));  // selects nothing
    EXPECT_TRUE(item_->get_value().value().empty());
    EXPECT_EQ(item_->get_value().timestamp().ticks(), 200);

    item_->invalidate_value();
    EXPECT_EQ(item_->get_value(), sdk::io_data_value());
    const auto now = sdk::io_timestamp::now().ticks();
    EXPECT_LE(std::abs(item_->get_source_time() - now), 10'000'000);  // the local clock
}

}  // namespace
}  // namespace lumo::kivo::io_test
