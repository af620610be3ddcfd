#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/client_notifications.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace {

using lumo::kivo::client_context;
using lumo::kivo::client_environment;
using lumo::kivo::client_options;
using lumo::kivo::client_value;
using lumo::web::server::ws::gated_task_queue;

// An item with a value the test changes and a read right it can take away.
struct test_item final : client_value {
    explicit test_item(std::string a) : name(std::move(a)) {}
    std::string name;
    std::atomic<int> current{0};
    std::atomic<bool> readable{true};
    std::string alias() const override { return name; }
    lumo::json value() const override { return current.load(); }
    bool readable_by(const client_context&) const override { return readable.load(); }
};

std::vector<std::shared_ptr<test_item>> make_items(int count) {
    std::vector<std::shared_ptr<test_item>> items;
    for (int i = 0; i < count; ++i) items.push_back(std::make_shared<test_item>("i" + std::to_string(100 + i)));
    return items;
}

std::vector<std::string> drain(client_context& client) {
    std::vector<std::string> out;
    std::string text;
    bool is_text = false;
    while (client.pop(text, is_text)) {
        EXPECT_TRUE(is_text);
        out.push_back(text);
    }
    return out;
}

TEST(OutgoingQueue, TextsGoFirstValuesAreCoalescedAndBatchedByTen) {
    auto client = std::make_shared<client_context>(nullptr);
    auto& connection = client->get_connection();
    const auto items = make_items(25);
    for (const auto& item : items) connection.add_pending_value(item);
    // Marked a hundred times: held once, sent with the value it has when the frame is built.
    for (int i = 0; i < 100; ++i) {
        items[0]->current = i;
        connection.add_pending_value(items[0]);
    }
    items[0]->current = 4242;
    EXPECT_TRUE(client->has_pending());
    connection.send(R"({"id":1})");
    connection.send(R"({"id":2})");
    EXPECT_EQ(connection.pending(), 27u);

    const auto frames = drain(*client);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], R"({"id":1})");
    EXPECT_EQ(frames[1], R"({"id":2})");
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    for (std::size_t i = 2; i < frames.size(); ++i) {
        const auto frame = lumo::json::parse(frames[i]);
        EXPECT_EQ(frame["cmd"], "io.values");
        EXPECT_EQ(frames[i].rfind(R"({"cmd":"io.values","data":{)", 0), 0u) << frames[i];
        sizes.push_back(frame["data"].size());
        for (const auto& [alias, value] : frame["data"].items()) {
            EXPECT_TRUE(seen.insert(alias).second) << alias << " sent twice";
            if (alias == "i100") {
                EXPECT_EQ(value, 4242);
            }
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_FALSE(client->has_pending());
}

TEST(OutgoingQueue, AnItemThatLostReadAccessIsNotSent) {
    auto client = std::make_shared<client_context>(nullptr);
    const auto items = make_items(12);
    for (const auto& item : items) client->get_connection().add_pending_value(item);
    // Access is checked when the frame is built, not when the item was marked.
    for (int i = 0; i < 11; ++i) items[i]->readable = false;
    const auto frames = drain(*client);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"cmd":"io.values","data":{"i111":0}})");

    items[0]->readable = false;
    client->get_connection().add_pending_value(items[0]);
    EXPECT_TRUE(drain(*client).empty());
    EXPECT_FALSE(client->has_pending());
}

TEST(OutgoingQueue, FlowControlLimitAndClose) {
    auto client = std::make_shared<client_context>(nullptr);
    auto& connection = client->get_connection();
    for (int i = 0; i < 1000; ++i) connection.send("x");
    const auto items = make_items(24);
    for (const auto& item : items) connection.add_pending_value(item);
    EXPECT_FALSE(client->can_receive());  // 1000 texts + 24 values reach the limit

    // A parked read runs once a pop makes room below the limit, and not before.
    std::atomic<int> ran{0};
    client->read_gate.post([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    std::string text;
    bool is_text = false;
    ASSERT_TRUE(client->pop(text, is_text));
    EXPECT_TRUE(client->can_receive());  // 1023
    EXPECT_EQ(ran, 1);

    // After close the client counts as ready (parked steps see the closed client), sends are discarded,
    // pop yields nothing, and a parked write is not woken by anything queued later.
    for (int i = 0; i < 30; ++i) connection.send("x");
    client->read_gate.post([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    connection.close();
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(client->can_receive());
    EXPECT_EQ(ran, 2);
    std::atomic<int> writes{0};
    client->write_gate.post([&] { ++writes; });
    connection.send("late");
    connection.add_pending_value(items[0]);
    EXPECT_FALSE(client->pop(text, is_text));
    EXPECT_FALSE(client->has_pending());
    EXPECT_EQ(writes, 0);
}

TEST(OutgoingQueue, ByteBoundClosesTheClientAndLogsIt) {
    std::ostringstream log;
    auto environment = std::make_shared<client_environment>();
    environment->logger =
        std::make_shared<spdlog::logger>("websocket", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    environment->queue_byte_limit = 1000;
    std::atomic<int> removed{0};
    environment->remove_client = [&](const client_context*) { ++removed; };
    client_options options;
    options.environment = environment;
    auto client = std::make_shared<client_context>(nullptr, options);
    lumo::kivo::testing::fake_session session(client);
    session.hold();
    client->get_connection().send(std::string(600, 'a'));
    client->get_connection().send(std::string(400, 'b'));  // exactly at the bound: kept
    EXPECT_TRUE(client->get_connection().connected());
    client->get_connection().send("c");
    EXPECT_FALSE(client->get_connection().connected());
    EXPECT_GE(removed, 1);
    EXPECT_NE(log.str().find("Outgoing queue of client exceeded its limit; the client is closed."), std::string::npos)
        << log.str();
    session.release();
    EXPECT_EQ(session.frame_count(), 0u);
}

TEST(Notifications, FramesOfTheKinds) {
    using lumo::kivo::client_notification_origin;
    using lumo::kivo::client_notification_type;
    EXPECT_EQ(
        lumo::kivo::notification_frame(client_notification_type::session_refresh_request,
                                       client_notification_origin::user, {{"timeout", 60000}}),
        R"({"cmd":"kivo.event","data":{"detail":{"timeout":60000},"source":"user","type":"session_refresh_request"}})");
    auto client = std::make_shared<client_context>(nullptr);
    lumo::kivo::notify_capacity_state(*client, "warning");
    EXPECT_EQ(
        drain(*client),
        std::vector<std::string>{
            R"({"cmd":"kivo.event","data":{"detail":"warning","source":"internal","type":"project_data_store_capacity_state"}})"});
    EXPECT_THROW(lumo::kivo::notification_frame(static_cast<client_notification_type>(99),
                                                client_notification_origin::internal, nullptr),
                 lumo::serialization::serialization_error);
}

// ---- gates ----

TEST(GatedTaskQueue, RunsTasksInOrderWhileThePredicateHolds) {
    struct state {
        int budget = 0;  // tasks allowed to run
    } s;
    gated_task_queue gate([](const void* p) { return static_cast<const state*>(p)->budget > 0; }, &s);
    std::vector<int> ran;
    s.budget = 1;
    gate.post([&] {
        ran.push_back(0);
        --s.budget;
    });
    EXPECT_EQ(ran, std::vector<int>{0});  // ran before post returned
    EXPECT_EQ(gate.queued(), 0u);
    for (int i = 1; i <= 3; ++i)
        gate.post([&, i] {
            ran.push_back(i);
            --s.budget;
        });
    gate.drain();
    EXPECT_EQ(ran.size(), 1u);  // false predicate: nothing runs
    s.budget = 1;               // room for one: the second stays queued
    gate.drain();
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    s.budget = 5;
    gate.drain();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));

    // Destroying a gate with queued tasks destroys them unrun.
    auto held = std::make_shared<int>(0);
    {
        gated_task_queue closed([](const void*) { return false; }, nullptr);
        closed.post([held] { ++*held; });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

// Many threads post and drain one gate whose predicate flips: every task runs exactly once.
TEST(GatedTaskQueue, EightThreadsRunEveryTaskOnce) {
    std::atomic<bool> open{false};
    gated_task_queue gate([](const void* p) { return static_cast<const std::atomic<bool>*>(p)->load(); }, &open);
    constexpr int per_thread = 5000;
    std::vector<std::atomic<int>> runs(8 * per_thread);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const int id = t * per_thread + i;
                gate.post([&runs, id] { runs[id].fetch_add(1); });
                if (i % 7 == 0) open.store(t % 2 == 0);
                if (i % 3 == 0) gate.drain();
            }
        });
    for (auto& thread : threads) thread.join();
    open.store(true);
    gate.drain();
    EXPECT_EQ(gate.queued(), 0u);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

}  // namespace
