#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace {

using lumo::kivo::client_context;
using lumo::kivo::client_message_receiver;
using lumo::kivo::client_project;

// Parses every text and fails the ones that say so, as the API manager does.
struct strict_receiver final : client_message_receiver {
    std::vector<std::string> received;
    void on_message(const char* text, std::size_t size, const std::shared_ptr<client_context>&) override {
        const auto parsed = lumo::json::parse(text, text + size);
        if (parsed.is_string()) throw std::runtime_error(parsed.get<std::string>());
        received.emplace_back(text, size);
    }
};

struct fixed_project final : client_project {
    std::shared_ptr<client_message_receiver> receiver;
    std::shared_ptr<client_message_receiver> message_receiver() const override { return receiver; }
};

TEST(ClientContext, FailuresAreAnsweredWithOneNotificationAndTheClientStays) {
    auto receiver = std::make_shared<strict_receiver>();
    lumo::kivo::testing::fake_session session(std::make_shared<client_context>(receiver));
    session.receive("{no json");
    session.receive(R"("failing")");
    session.receive("{}");
    ASSERT_EQ(session.frame_count(), 2u);
    const auto frames = session.frames();
    EXPECT_EQ(frames[0].substr(0, 39), R"({"cmd":"error.notify","data":"[json.exc)");
    EXPECT_NE(frames[0].find(R"("error":{"category":"lumo:kivo:api:generic","errc":2,"message":"parser error"}})"),
              std::string::npos);
    EXPECT_EQ(
        frames[1],
        R"({"cmd":"error.notify","data":"failing","error":{"category":"lumo:kivo:api:generic","errc":1,"message":"exception"}})");
    EXPECT_EQ(receiver->received, std::vector<std::string>{"{}"});

    // A text that is not UTF-8 still makes one notification (the bad byte replaced), not a second failure.
    struct raw_receiver final : client_message_receiver {
        void on_message(const char*, std::size_t, const std::shared_ptr<client_context>&) override {
            throw std::runtime_error("bad \xff byte");
        }
    };
    lumo::kivo::testing::fake_session raw(std::make_shared<client_context>(std::make_shared<raw_receiver>()));
    raw.receive("{}");
    ASSERT_EQ(raw.frame_count(), 1u);
    EXPECT_EQ(lumo::json::parse(raw.frames()[0])["data"], "bad \xef\xbf\xbd byte");
}

TEST(ClientContext, BoundClientOfAGoneProjectGetsNoAnswer) {
    auto server = std::make_shared<strict_receiver>();
    auto project = std::make_shared<fixed_project>();
    project->receiver = std::make_shared<strict_receiver>();
    auto client = std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(project));
    lumo::kivo::testing::fake_session session(client);
    session.receive("{}");
    EXPECT_EQ(static_cast<strict_receiver&>(*project->receiver).received.size(), 1u);
    project.reset();
    session.receive("not json");
    EXPECT_EQ(session.frame_count(), 0u);
    EXPECT_TRUE(server->received.empty());
}

TEST(ClientConnection, ReadinessCallbacksRunOldestFirstWhenRoomAppears) {
    const auto client = std::make_shared<client_context>(nullptr, 2);
    auto& connection = client->get_connection();
    std::vector<int> order;
    connection.call_when_ready([&] { order.push_back(0); });  // room: at once
    connection.send("a");
    connection.send("b");
    connection.call_when_ready([&] { order.push_back(1); });
    connection.call_when_ready([&] { order.push_back(2); });
    EXPECT_EQ(order, std::vector<int>{0});
    std::string text;
    ASSERT_TRUE(connection.pop(text));
    EXPECT_EQ(text, "a");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    // A closed connection counts as ready and drops what is sent to it.
    connection.send("c");
    connection.call_when_ready([&] { order.push_back(3); });
    EXPECT_EQ(order.size(), 3u);
    connection.close();
    EXPECT_EQ(order.size(), 4u);
    connection.send("d");
    EXPECT_FALSE(connection.pop(text));

    const auto dropping_client = std::make_shared<client_context>(nullptr, 1);
    auto& dropping = dropping_client->get_connection();
    dropping.send("x");
    bool ran = false;
    dropping.call_when_ready([&] { ran = true; });
    dropping.drop_ready_callbacks();
    dropping.close();
    EXPECT_FALSE(ran);
}

}  // namespace
