// Liveness with the real idle period: a silent client is pinged after 15 s and dropped 15 s later; a client
// that answers pings stays. Runs about 40 s.

#include "test_server.hpp"

namespace {

TEST(WebSocketLiveness, SilentClientIsPingedThenDroppedOnceWhileAnAnsweringOneStays) {
    websocket_test::test_server server;
    const auto [status, output] = server.run_peer("liveness");
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(server.admitted().size(), 2u);
    EXPECT_EQ(server.disconnect_records(2), 2u);
}

}  // namespace
