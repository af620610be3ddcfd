// Update functions: Max and Min on other items' limits, Copy to a list of items, run off the delivering thread.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using kind = item_config::item_t::update_function_t::type_t;

item_config::item_t with_function(item_config::item_t def, kind k, std::string parameter) {
    def.update_function = item_config::item_t::update_function_t{k, std::move(parameter)};
    return def;
}

class update_function_test : public io_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        single_thread_ = GetParam();
        server_options_.update_executor = pool_.get_executor();
        io_fixture::SetUp();
        for (const char* alias : {"t1", "t2", "cached", "uncached"})
            define(item_def(alias, sdk::plc_identifier(alias)));
        connect();
        server_->start_worker();
    }
    void TearDown() override {
        handles_.clear();
        io_fixture::TearDown();
        pool_.join();
    }
    std::shared_ptr<recording_subscriber> subscribe(const std::string& alias) {
        auto s = std::make_shared<recording_subscriber>();
        server_->queue_subscriptions({{alias, s}});
        handles_.emplace_back(server_, alias, s);
        return s;
    }
    void push(const char* alias, sdk::io_data_value v) {
        ASSERT_TRUE(eventually([&] { return extension_->is_subscribed(sdk::plc_identifier(alias)); }));
        extension_->push(sdk::plc_identifier(alias), std::move(v));
    }
    std::vector<std::pair<sdk::plc_identifier, sdk::io_value>> writes() { return extension_->writes(); }

    boost::asio::thread_pool pool_{2};
    std::vector<item_subscription> handles_;
};

TEST_P(update_function_test, copy_writes_every_value_to_its_targets_in_list_and_arrival_order) {
    // Doubled, leading and trailing separators give no targets; the delivering thread never waits for the writes,
    // which a plug-in with one I/O thread could only complete on that same thread.
    define(with_function(item_def("src", sdk::plc_identifier("src")), kind::copy, ",t1,,t2,"));
    auto s = subscribe("src");
    for (int i = 1; i <= 3; ++i) push("src", good(sdk::io_value(i), i));
    ASSERT_TRUE(eventually([&] { return writes().size() == 6; }));
    const sdk::plc_identifier t1("t1"), t2("t2");
    const std::vector<std::pair<sdk::plc_identifier, sdk::io_value>> expected = {
        {t1, sdk::io_value(1)}, {t2, sdk::io_value(1)}, {t1, sdk::io_value(2)},
        {t2, sdk::io_value(2)}, {t1, sdk::io_value(3)}, {t2, sdk::io_value(3)}};
    EXPECT_TRUE(writes() == expected);
}

TEST_P(update_function_test, max_sets_a_cached_target_and_min_an_uncached_one_for_the_moment) {
    define(with_function(item_def("hi", sdk::plc_identifier("hi")), kind::max, "cached"));
    define(with_function(item_def("lo", sdk::plc_identifier("lo")), kind::min, "uncached"));
    auto target = subscribe("cached");
    subscribe("hi");
    subscribe("lo");
    ASSERT_TRUE(eventually([&] { return server_->find_item("cached") != nullptr; }));
    push("cached", good(sdk::io_value(0), 1));
    ASSERT_TRUE(target->wait_for_values(1));

    push("hi", good(sdk::io_value(42), 5));
    ASSERT_TRUE(target->wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e.property == io_item_dynamic_property::display_max && e.data == good(sdk::io_value(42), 5);
        });
    }));
    EXPECT_EQ(server_->find_item("cached")->get_max(), good(sdk::io_value(42), 5));

    // The uncached target is built for the update and dropped: it does not join the cache.
    push("lo", good(sdk::io_value(-1), 6));
    extension_->flush();
    pool_.wait();
    EXPECT_EQ(server_->find_item("uncached"), nullptr);
}

TEST_P(update_function_test, kinds_and_parameter_texts_build_the_functions) {
    std::error_code ec;
    define(with_function(item_def("m", sdk::plc_identifier("m")), kind::max, "a,b"));
    define(with_function(item_def("c", sdk::plc_identifier("c")), kind::copy, ""));
    define(with_function(item_def("n", sdk::plc_identifier("n")), kind::noop, "t1"));
    define(with_function(item_def("u", sdk::plc_identifier("u")), static_cast<kind>(3), "t1"));
    const auto max = server_->create_item_for_subscription("m", ec)->get_update_function();
    ASSERT_TRUE(max);
    EXPECT_EQ(std::static_pointer_cast<updateFunctionMax>(max)->target(), "a,b");
    const auto copy = server_->create_item_for_subscription("c", ec)->get_update_function();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::static_pointer_cast<updateFunctionCopy>(copy)->targets().empty());
    EXPECT_FALSE(server_->create_item_for_subscription("n", ec)->get_update_function());
    EXPECT_FALSE(server_->create_item_for_subscription("u", ec)->get_update_function());
    // An item outside the cache has no server to run a function with: it gets none.
    EXPECT_FALSE(server_->get_item("m", ec)->get_update_function());
    EXPECT_EQ(std::static_pointer_cast<updateFunctionCopy>(updateFunctionCopy::create(" a , b", server_))->targets(),
              (std::vector<std::string>{" a ", " b"}));
}

INSTANTIATE_TEST_SUITE_P(plugin_threads, update_function_test, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "single_thread" : "thread_per_call"; });

}  // namespace
}  // namespace lumo::kivo::io_test
