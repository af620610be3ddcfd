// The rate limiter on a real steady clock.

#include <lumo/kivo/http/rate_limiter.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using lumo::web::server::async_rate_limiter;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

lumo::utils::rate_limiter_config limit(std::uint64_t max, std::chrono::milliseconds interval) {
    return {max, interval};
}

TEST(async_rate_limiter, absent_limit_never_waits) {
    boost::asio::io_context io;
    async_rate_limiter limiter;
    int passed = 0;
    for (int i = 0; i < 1000; ++i) limiter.wait_on_exceed(io.get_executor(), nullptr, [&] { ++passed; });
    EXPECT_EQ(passed, 1000);
    EXPECT_TRUE(limiter.unlimited());
}

TEST(async_rate_limiter, the_acquisition_over_the_limit_waits_for_the_window_and_counts_in_the_next) {
    boost::asio::io_context io;
    async_rate_limiter limiter(limit(3, 200ms));
    const auto start = clock_type::now();
    std::vector<clock_type::duration> at;
    auto record = [&] { at.push_back(clock_type::now() - start); };
    for (int i = 0; i < 3; ++i) limiter.wait_on_exceed(io.get_executor(), nullptr, record);
    EXPECT_EQ(at.size(), 3u);  // at once
    limiter.wait_on_exceed(io.get_executor(), nullptr, record);
    EXPECT_EQ(at.size(), 3u);  // waits
    // A second waiter while one waits is a logic error; the first wait is unharmed.
    EXPECT_THROW(limiter.wait_on_exceed(io.get_executor(), nullptr, record), std::logic_error);
    io.run();
    ASSERT_EQ(at.size(), 4u);
    EXPECT_GE(at[3], 190ms);
    // The new window already counts the one that waited: two more pass at once, the third waits.
    limiter.wait_on_exceed(io.get_executor(), nullptr, record);
    limiter.wait_on_exceed(io.get_executor(), nullptr, record);
    EXPECT_EQ(at.size(), 6u);
    limiter.wait_on_exceed(io.get_executor(), nullptr, record);
    EXPECT_EQ(at.size(), 6u);
    io.restart();
    io.run();
    ASSERT_EQ(at.size(), 7u);
    EXPECT_GE(at[6], 390ms);
}

TEST(async_rate_limiter, zero_max_lets_one_pass_per_interval) {
    boost::asio::io_context io;
    async_rate_limiter limiter(limit(0, 100ms));
    const auto start = clock_type::now();
    int passed = 0;
    limiter.wait_on_exceed(io.get_executor(), nullptr, [&] { ++passed; });
    EXPECT_EQ(passed, 0);
    io.run();
    EXPECT_EQ(passed, 1);
    EXPECT_GE(clock_type::now() - start, 95ms);
}

TEST(async_rate_limiter, set_limits_while_waiting_keeps_the_pending_expiry) {
    boost::asio::io_context io;
    async_rate_limiter limiter(limit(1, 150ms));
    const auto start = clock_type::now();
    int passed = 0;
    limiter.wait_on_exceed(io.get_executor(), nullptr, [&] { ++passed; });
    limiter.wait_on_exceed(io.get_executor(), nullptr, [&] { ++passed; });
    EXPECT_EQ(passed, 1);
    limiter.set_limits(std::nullopt);  // from the next acquisition on: no limit
    io.run();
    EXPECT_EQ(passed, 2);
    EXPECT_GE(clock_type::now() - start, 140ms);
    for (int i = 0; i < 100; ++i) limiter.wait_on_exceed(io.get_executor(), nullptr, [&] { ++passed; });
    EXPECT_EQ(passed, 102);
}

}  // namespace
