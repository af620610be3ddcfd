// The I/O server's worker: grouped subscriptions, collapsing unsubscriptions, waiting and failed items.

#include <dirent.h>

#include <fstream>

#include <lumo/kivo/io_server/item_subscription.hpp>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using status = subscription_status;

class worker_test : public io_fixture {
protected:
    std::shared_ptr<recording_subscriber> subscribe(const std::string& alias) {
        auto s = std::make_shared<recording_subscriber>();
        server_->queue_subscriptions({{alias, s}});
        return s;
    }
    void settle() {
        // Two passes: everything queued before the first has been handled when the second begins.
        for (int i = 0; i < 2; ++i) {
            server_->wake_worker();
            std::this_thread::sleep_for(20ms);
        }
        extension_->flush();
    }
};

TEST_F(worker_test, one_subscribe_per_source_and_interval_and_values_flow) {
    define(item_def("a", sdk::plc_identifier("a"), "fake", 100));
    define(item_def("b", sdk::plc_identifier("b"), "fake", 100));
    define(item_def("c", sdk::plc_identifier("c"), "fake", 250));
    connect();
    extension_->set_value(sdk::plc_identifier("a"), good(sdk::io_value(1), 10));
    auto sa1 = std::make_shared<recording_subscriber>();
    auto sa2 = std::make_shared<recording_subscriber>();
    auto sb = std::make_shared<recording_subscriber>();
    auto sc = std::make_shared<recording_subscriber>();
    server_->queue_subscriptions({{"a", sa1}, {"a", sa2}, {"b", sb}, {"c", sc}});
    server_->start_worker();
    ASSERT_TRUE(sa1->wait_for_values(1));
    ASSERT_TRUE(sa2->wait_for_values(1));
    settle();
    EXPECT_EQ(extension_->count("subscribe"), 2u);
    const auto calls = extension_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "subscribe 100 2"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "subscribe 250 1"), calls.end());
    EXPECT_EQ(server_->cached_item_count(), 3u);
    EXPECT_EQ(sa1->target(), server_->find_item("a"));

    // A later subscriber of a cached item with a value gets its state in the worker's pass, without a new
    // subscribe call.
    auto late = subscribe("a");
    ASSERT_TRUE(late->wait_for_values(1));
    settle();
    EXPECT_EQ(extension_->count("subscribe"), 2u);
}

TEST_F(worker_test, unsubscriptions_collapse_and_the_last_handle_ends_the_item) {
    define(item_def("a", sdk::plc_identifier("a")));
    connect();
    server_->start_worker();
    auto s1 = std::make_shared<recording_subscriber>();
    auto s2 = std::make_shared<recording_subscriber>();
    server_->queue_subscriptions({{"a", s1}, {"a", s2}});
    item_subscription h1(server_, "a", s1);
    item_subscription h2(server_, "a", s2);
    ASSERT_TRUE(eventually([&] { return extension_->is_subscribed(sdk::plc_identifier("a")); }));

    h1.reset();  // another subscriber remains: the item stays
    EXPECT_TRUE(s1->wait_for_status(status::terminated));
    settle();
    EXPECT_TRUE(server_->find_item("a"));
    EXPECT_EQ(extension_->count("unsubscribe"), 0u);

    for (int i = 0; i < 5; ++i) server_->queue_unsubscribe("a", false);
    h2 = item_subscription();  // assigning over the last handle ends it
    ASSERT_TRUE(eventually([&] { return !server_->find_item("a"); }));
    settle();
    EXPECT_EQ(extension_->count("unsubscribe"), 1u);
    EXPECT_FALSE(extension_->is_subscribed(sdk::plc_identifier("a")));

    // Forced: the item goes although a subscriber is alive, and that subscriber is told it ended.
    auto s3 = subscribe("a");
    ASSERT_TRUE(eventually([&] { return extension_->is_subscribed(sdk::plc_identifier("a")); }));
    server_->queue_unsubscribe("a", true);
    ASSERT_TRUE(s3->wait_for_status(status::terminated));
    EXPECT_FALSE(server_->find_item("a"));
}

TEST_F(worker_test, items_wait_for_their_source_and_failures_are_reported) {
    define(item_def("a", sdk::plc_identifier("a")));
    define(item_def("nosource", sdk::plc_identifier("n"), "missing"));
    server_->start_worker();
    auto s = subscribe("a");
    settle();
    EXPECT_EQ(extension_->count("subscribe"), 0u);  // not connected yet: the item waits
    EXPECT_EQ(s->status(), status::pending);
    extension_->set_value(sdk::plc_identifier("a"), good(sdk::io_value(3), 30));
    connect();
    ASSERT_TRUE(s->wait_for_values(1));

    auto unknown = subscribe("nope");
    ASSERT_TRUE(unknown->wait_for_status(status::failed));
    EXPECT_EQ(unknown->status(), status::pending);  // told, not stored
    EXPECT_NE(log_text().find("Failed to load item from database.\n  item_alias(): nope\n"
                              "  error_code(): lumo:kivo:io_server:4"),
              std::string::npos);

    auto orphan = subscribe("nosource");
    ASSERT_TRUE(orphan->wait_for_status(status::failed));
}

TEST_F(worker_test, failed_group_is_reported_and_retried_after_reconnect) {
    define(item_def("a", sdk::plc_identifier("a"), "fake", 100));
    define(item_def("b", sdk::plc_identifier(std::uint64_t{7}, std::uint64_t{3}), "fake", 100));
    connect();
    extension_->fail_subscribe_calls(sdk::make_io_error(sdk::io_errc::not_implemented));
    server_->start_worker();
    auto sa = std::make_shared<recording_subscriber>();
    auto sb = std::make_shared<recording_subscriber>();
    server_->queue_subscriptions({{"a", sa}, {"b", sb}});
    ASSERT_TRUE(sa->wait_for_status(status::failed));
    ASSERT_TRUE(eventually([&] { return log_text().find("Failed to subscribe item group.") != std::string::npos; }));
    const auto text = log_text();
    EXPECT_NE(text.find("Failed to subscribe item group.\n  error_code(): lumo:kivo:io_server:2147483647:(unknown "
                        "error)\n  interval(): 100 ms\n  items():\n"),
              std::string::npos);
    EXPECT_NE(text.find("    a  <=  a;ns=\n"), std::string::npos);
    EXPECT_NE(text.find("    b  <=  7;ns=3\n"), std::string::npos);

    // A newcomer on a failed item is told so at once instead of waiting for nothing.
    auto late = subscribe("a");
    ASSERT_TRUE(late->wait_for_status(status::failed));
    settle();
    EXPECT_EQ(extension_->count("subscribe"), 1u);  // no retry while the source stays connected

    extension_->fail_subscribe_calls(sdk::io_error());
    extension_->set_value(sdk::plc_identifier("a"), good(sdk::io_value(1), 1));
    extension_->set_connectivity(sdk::connectivity_state::waiting_for_reconnect);
    connect();
    ASSERT_TRUE(eventually([&] { return extension_->is_subscribed(sdk::plc_identifier("a")); }));
    // Status 3 is final for those subscribers; a new one receives the value.
    auto fresh = subscribe("a");
    ASSERT_TRUE(fresh->wait_for_values(1));
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

TEST_F(worker_test, worker_thread_is_named_and_stops_cleanly) {
    host_->project_name = "p";
    server_->start_worker();
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "[p] I/O server"), names.end());
    server_->stop_worker();
    names = thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "[p] I/O server"), names.end());

    host_->project_name = "plant-north";
    auto second = std::make_shared<io_server>(host_, log_, records_, items_, io_server::options{});
    second->start_worker();
    names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "[plant-north] I"), names.end());  // cut to 15 bytes
    // Pending requests do not keep the worker from ending.
    second->add_subscriber("a", std::make_shared<recording_subscriber>());
    second.reset();
}

}  // namespace
}  // namespace lumo::kivo::io_test
