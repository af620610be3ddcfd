#include <lumo/kivo/records/records.hpp>

#include <gtest/gtest.h>

namespace lumo::kivo::records {
namespace {

TEST(Records, CallerFillsUserEndpointAndTrustOtherwiseTrustedWithoutUser) {
    auto sink = std::make_shared<memory_record_sink>();
    const caller_identity caller{"$internal:alice", "127.0.0.1:5000", false};
    create_log_record(sink, severity::info, "listener", "add", &caller, lumo::json{{"port", 80}});
    create_log_record(sink, severity::info, "shutdown", "", nullptr, lumo::json::object());
    create_log_record(static_cast<record_sink*>(nullptr), severity::info, "ignored", "", nullptr, {});

    const auto written = sink->records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].type, "listener");
    EXPECT_EQ(written[0].sub_type, "add");
    EXPECT_EQ(written[0].user, "$internal:alice");
    EXPECT_EQ(written[0].endpoint, "127.0.0.1:5000");
    EXPECT_FALSE(written[0].trusted);
    EXPECT_EQ(written[0].data.at("port"), 80);
    EXPECT_EQ(written[1].user, std::nullopt);
    EXPECT_TRUE(written[1].endpoint.empty());
    EXPECT_TRUE(written[1].trusted);
}

TEST(Records, MemorySinkKeepsTheNewestRecordsWithinItsCapacity) {
    memory_record_sink sink(3);
    for (int i = 0; i < 5; ++i) create_log_record(&sink, severity::info, "t", std::to_string(i), nullptr, {});
    const auto written = sink.records();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written.front().sub_type, "2");
    EXPECT_EQ(written.back().sub_type, "4");
}

}  // namespace
}  // namespace lumo::kivo::records
