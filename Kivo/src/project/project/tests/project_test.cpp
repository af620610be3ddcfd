// The project's item subscriptions and the order in which it takes its I/O server down.

#include <lumo/kivo/io_test/fake_extension.hpp>
#include <lumo/kivo/io_test/recording_subscriber.hpp>
#include <lumo/kivo/project/project.hpp>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <thread>

namespace lumo::kivo {
namespace {

using namespace std::chrono_literals;
using io_test::recording_subscriber;
namespace sdk = lumo::iosdk::v2;

class project_test : public ::testing::Test {
protected:
    void SetUp() override {
        auto logger = std::make_shared<spdlog::logger>("project", std::make_shared<spdlog::sinks::null_sink_mt>());
        auto items = std::make_shared<shared_item_config>();
        item_config::item_t def;
        def.alias = "a";
        def.plc_identifier = sdk::plc_identifier("a");
        def.io_source = "fake";
        items->config.items.insert(def);
        Project::settings bare;
        bare.name = "demo";
        project_ = Project::create(std::move(bare), manager_with_logger{logger, nullptr},
                                   std::make_shared<records::memory_record_sink>(), items);
        extension_ = io_test::fake_extension::create();
        project_->io_server()->add_source(project_->io_server()->make_source("fake", extension_));
        extension_->set_connectivity(sdk::connectivity_state::connected);
        extension_->set_value(sdk::plc_identifier("a"),
                              sdk::io_data_value(sdk::io_value(1), sdk::io_data_value::value_quality::good));
        extension_->flush();
    }

    std::shared_ptr<Project> project_;
    io_test::fake_extension::ptr extension_;
};

TEST_F(project_test, subscriptions_end_with_their_handles) {
    project_->start();
    auto s = std::make_shared<recording_subscriber>();
    auto handle = project_->subscribe_item("a", s);
    ASSERT_TRUE(s->wait_for_values(1));
    EXPECT_EQ(handle.item_name(), "a");
    EXPECT_EQ(handle.server(), project_->io_server());

    auto handles = project_->subscribe_items({{"a", std::make_shared<recording_subscriber>()}});
    ASSERT_EQ(handles.size(), 1u);
    auto other = std::static_pointer_cast<recording_subscriber>(handles[0].get_subscriber());
    ASSERT_TRUE(other->wait_for_values(1));

    // Assigning over a live handle ends the old subscription first.
    handle = std::move(handles[0]);
    EXPECT_TRUE(s->wait_for_status(subscription_status::terminated, 1s));
    handle.reset();
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The item leaves the server's table before the plug-in hears of it: wait for both.
    while ((project_->io_server()->find_item("a") || extension_->count("unsubscribe") == 0) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(project_->io_server()->find_item("a"));
    EXPECT_EQ(extension_->count("unsubscribe"), 1u);

    project_->mark_config_dirty(8);
    project_->mark_config_dirty(1);
    EXPECT_EQ(project_->take_config_dirty(), 9u);
    EXPECT_EQ(project_->take_config_dirty(), 0u);
}

TEST_F(project_test, stop_lets_go_of_sources_before_the_server) {
    project_->start();
    auto s = std::make_shared<recording_subscriber>();
    auto handle = project_->subscribe_item("a", s);
    ASSERT_TRUE(s->wait_for_values(1));
    project_->stop();
    EXPECT_TRUE(project_->io_server()->list_sources().empty());
    EXPECT_EQ(extension_->count("disconnect"), 1u);
    // Plug-in threads that still hold callbacks find nothing to deliver to.
    extension_->push_now(sdk::plc_identifier("a"), sdk::io_data_value(sdk::io_value(2), sdk::io_timestamp(5),
                                                                      sdk::io_data_value::value_quality::good));
    project_.reset();
    handle.reset();  // the server is gone: the subscriber is still told
    EXPECT_TRUE(s->wait_for_status(subscription_status::terminated, 1s));
}

}  // namespace
}  // namespace lumo::kivo
