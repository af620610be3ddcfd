// Live items follow changes of their access group: rights resolved anew as at creation, lists still shared, and
// the subscribers of a changed item told.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <lumo/kivo/io_server/io_server.hpp>

namespace lumo::kivo {
namespace {

// A project whose access groups a test changes.
class group_host final : public io_server_host {
public:
    std::string name() const override { return "test"; }
    item_access_right_list get_default_item_access() const override { return item_access_right_list::parse("all:7"); }
    item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const override {
        std::lock_guard lock(mutex_);
        const auto it = groups_.find(group);
        if (it != groups_.end()) return it->second;
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    void set(const std::string& group, std::optional<std::string> rights) {
        std::lock_guard lock(mutex_);
        if (rights)
            groups_.insert_or_assign(group, item_access_right_list::parse(*rights));
        else
            groups_.erase(group);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, item_access_right_list, std::less<>> groups_;
};

class change_counter final : public subscriber {
public:
    void on_item_changed(std::int32_t) override { ++changes; }
    std::atomic<int> changes{0};
};

class AccessGroupChange : public ::testing::Test {
protected:
    void SetUp() override {
        host_->set("G", "@user:1");
        host_->set("K", "admin:3");
        for (const auto& [alias, group] : std::vector<std::pair<std::string, std::optional<std::string>>>{
                 {"a", "G"}, {"b", "G"}, {"c", "H"}, {"d", std::nullopt}, {"e", "K"}})
            define(alias, group);
        for (const char* alias : {"a", "b", "c", "d", "e"}) {
            std::error_code ec;
            auto item = server_->cache_item(server_->create_item_for_subscription(alias, ec));
            ASSERT_FALSE(ec) << alias;
            auto counter = std::make_shared<change_counter>();
            item->add_subscriber(counter);
            counters_[alias] = counter;
        }
    }

    void define(const std::string& alias, std::optional<std::string> group) {
        item_config::item_t def;
        def.alias = alias;
        def.plc_identifier = iosdk::v2::plc_identifier(alias);
        def.io_source = "none";
        def.access_group = std::move(group);
        std::lock_guard lock(items_->mutex);
        items_->config.items.erase(def);
        items_->config.items.insert(std::move(def));
    }
    std::shared_ptr<io_item> item(const char* alias) const { return server_->find_item(alias); }
    item_access_right_list rights(const char* alias) const { return item(alias)->get_access_rights(); }
    // How often each item told its subscribers, in alias order, since the last call.
    std::vector<int> told() {
        std::vector<int> out;
        for (auto& [alias, counter] : counters_) out.push_back(counter->changes.exchange(0));
        return out;
    }

    std::shared_ptr<group_host> host_ = std::make_shared<group_host>();
    std::shared_ptr<shared_item_config> items_ = std::make_shared<shared_item_config>();
    std::shared_ptr<io_server> server_ = std::make_shared<io_server>(
        host_,
        manager_with_logger{
            std::make_shared<spdlog::logger>("project", std::make_shared<spdlog::sinks::null_sink_mt>()), nullptr},
        std::make_shared<records::memory_record_sink>(), items_, io_server::options{});
    std::map<std::string, std::shared_ptr<change_counter>> counters_;
};

TEST_F(AccessGroupChange, ItemsOfTheGroupTakeItsRightsAsCreationGivesThem) {
    const auto parsed = [](const char* text) { return item_access_right_list::parse(text); };
    ASSERT_EQ(rights("a"), parsed("@user:1"));
    ASSERT_TRUE(rights("c").empty());  // its group does not exist yet
    const auto untouched_d = item("d")->shared_access_rights();
    const auto untouched_e = item("e")->shared_access_rights();

    host_->set("G", "admin:3");
    server_->access_group_changed("G");
    EXPECT_EQ(rights("a"), parsed("admin:3"));
    EXPECT_EQ(rights("b"), parsed("admin:3"));
    // The two items of the group share one list; other items keep theirs.
    EXPECT_EQ(item("a")->shared_access_rights(), item("b")->shared_access_rights());
    EXPECT_EQ(item("d")->shared_access_rights(), untouched_d);
    EXPECT_EQ(item("e")->shared_access_rights(), untouched_e);
    EXPECT_EQ(told(), (std::vector<int>{1, 1, 0, 0, 0}));

    // Nothing changed for the items (a comment, say): nobody is told.
    server_->access_group_changed("G");
    EXPECT_EQ(told(), (std::vector<int>{0, 0, 0, 0, 0}));

    // A group that items named before it existed.
    host_->set("H", "ops:2");
    server_->access_group_changed("H");
    EXPECT_EQ(rights("c"), parsed("ops:2"));
    EXPECT_EQ(item("c")->get_access_group(), "H");
    EXPECT_EQ(told(), (std::vector<int>{0, 0, 1, 0, 0}));

    // Deleted: the definitions no longer name it, and the items fall back to the default rights.
    host_->set("G", std::nullopt);
    define("a", std::nullopt);
    define("b", std::nullopt);
    server_->access_group_changed("G");
    for (const char* alias : {"a", "b"}) {
        EXPECT_EQ(rights(alias), parsed("all:7")) << alias;
        EXPECT_FALSE(item(alias)->get_access_group()) << alias;
    }
    EXPECT_EQ(told(), (std::vector<int>{1, 1, 0, 0, 0}));

    // A group deleted while a definition still names it (a hand-edited file): no rights, as at creation.
    host_->set("K", std::nullopt);
    server_->access_group_changed("K");
    EXPECT_TRUE(rights("e").empty());
    EXPECT_EQ(item("e")->get_access_group(), "K");
    EXPECT_EQ(told(), (std::vector<int>{0, 0, 0, 0, 1}));
}

TEST_F(AccessGroupChange, ReadersAndNewSubscriptionsSeeTheGroupAsItChanges) {
    const std::vector<item_access_right_list> lists{item_access_right_list::parse("@user:1"),
                                                    item_access_right_list::parse("admin:3, ops:1")};
    // Items subscribed by the worker while the group changes: those made across a change follow it too.
    std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> subscriptions;
    for (int i = 0; i < 40; ++i) {
        const auto alias = "x" + std::to_string(i);
        define(alias, "G");
        subscriptions.emplace_back(alias, std::make_shared<change_counter>());
    }
    server_->start_worker();
    std::atomic<bool> mismatch{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                for (const char* alias : {"a", "b"}) {
                    const auto list = item(alias)->get_access_rights();
                    if (!(list == lists[0]) && !(list == lists[1])) mismatch = true;
                    (void)item(alias)->get_access_group();
                }
            }
        });
    for (int i = 0; i < 200; ++i) {
        host_->set("G", i % 2 ? "@user:1" : "admin:3, ops:1");
        server_->access_group_changed("G");
        if (i % 10 == 0)
            server_->queue_subscriptions({subscriptions.begin() + i / 5, subscriptions.begin() + i / 5 + 2});
    }
    for (auto& t : readers) t.join();
    EXPECT_FALSE(mismatch);
    ASSERT_TRUE([&] {
        // Bounded wait for the worker's last pass.
        for (int i = 0; i < 5000 && server_->cached_item_count() < 5 + 40; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return server_->cached_item_count() == 5 + 40;
    }());
    server_->stop_worker();
    EXPECT_TRUE(rights("a") == lists[0]);
    for (const auto& [alias, s] : subscriptions)
        EXPECT_TRUE(server_->find_item(alias)->get_access_rights() == lists[0]) << alias;
    EXPECT_EQ(item("a")->shared_access_rights(), item("b")->shared_access_rights());
}

}  // namespace
}  // namespace lumo::kivo
