// Real WebSocket peers (python3-websockets and raw sockets) against the upgrader and session on a loopback
// listener.

#include "test_server.hpp"

namespace {

using websocket_test::test_server;

TEST(WebSocketClients, AdmissionErrorFramesAndProjectBinding) {
    test_server server;
    const auto [status, output] = server.run_peer("admission");
    EXPECT_EQ(status, 0) << output;

    // Admitted: the root client, three demo clients, the raw upgrade and the forwarded one; /missing and
    // /demo/extra registered nothing.
    const auto admitted = server.admitted();
    ASSERT_EQ(admitted.size(), 6u);
    std::size_t bound = 0;
    for (const auto& client : admitted) {
        if (!client->project()) {
            EXPECT_TRUE(client->is_server_client());
            EXPECT_FALSE(client->is_trusted());
            continue;
        }
        ++bound;
        const auto address = client->get_connection().remote_endpoint().address();
        if (address == boost::asio::ip::make_address("192.0.2.7")) {
            // The proxy's forwarded address is the client and is checked against the trusted networks.
            EXPECT_FALSE(client->is_trusted());
        } else {
            EXPECT_TRUE(address.is_loopback()) << address;
            EXPECT_TRUE(client->is_trusted());
        }
    }
    EXPECT_EQ(bound, 4u);
    // Every client that left wrote one record and was unregistered.
    EXPECT_EQ(server.disconnect_records(6), 6u);
    for (int i = 0; i < 500 && server.live_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.live_count(), 0u);
}

TEST(WebSocketClients, BinaryFrameEndsTheClientWithoutCloseFrameAndOneRecord) {
    test_server server;
    const auto [status, output] = server.run_peer("binary");
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(server.admitted().size(), 1u);
    EXPECT_EQ(server.disconnect_records(1), 1u);
    const auto client = server.admitted().front();
    EXPECT_FALSE(client->get_connection().connected());
    // Later ends (the session's own stop, another close) add no record.
    client->on_disconnect();
    client->get_connection().close();
    EXPECT_EQ(server.disconnect_records(1), 1u);
}

TEST(WebSocketClients, MessageOver16MiBGetsCloseCode1009) {
    test_server server;
    const auto [status, output] = server.run_peer("oversize");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(server.disconnect_records(2), 2u);
}

TEST(WebSocketClients, MessagesBeyondTheRateLimitWaitAndNoneIsDropped) {
    lumo::utils::rate_limiter_config limit;
    limit.max_rate = 5;
    limit.interval = std::chrono::seconds(1);
    test_server server(limit);
    const auto [status, output] = server.run_peer("rate_limited");
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
