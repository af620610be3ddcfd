// Liveness with the real idle period: a silent client is pinged after 15 s and dropped 15 s later; a client
// that answers pings stays, and so does one whose read the server parked because it does not read its answers.
// Runs about 40 s.

#include "test_server.hpp"

namespace {

TEST(WebSocketLiveness, SilentClientIsDroppedOnceWhileAnsweringAndParkedOnesStay) {
    websocket_test::test_server server;
    const auto [status, output] = server.run_peer("liveness");
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(server.admitted().size(), 3u);
    EXPECT_EQ(server.disconnect_records(3), 3u);
}

}  // namespace
