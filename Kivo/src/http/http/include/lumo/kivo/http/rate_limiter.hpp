#pragma once

// A fixed-window counter: within a window of `interval` up to `max_rate` acquisitions go on at once, the
// next one waits until the window ends. Listeners, HTTP sessions and WebSocket clients each own one.

#include <lumo/kivo/server_config/rate_limiter_config.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace lumo::web::server {

class async_rate_limiter {
public:
    using continuation = std::function<void()>;

    explicit async_rate_limiter(const std::optional<lumo::utils::rate_limiter_config>& config = std::nullopt);

    // Runs `next` at once while the window has room, else when the window ends (on `executor`; `owner`
    // stays alive until then). Throws std::logic_error when a wait is already pending or the state changes
    // under it.
    void wait_on_exceed(const boost::asio::any_io_executor& executor, std::shared_ptr<void> owner, continuation next);

    // New limits from the next acquisition on; a pending wait keeps its expiry.
    void set_limits(const std::optional<lumo::utils::rate_limiter_config>& config);

    // True for a limiter without a limit: every acquisition passes.
    bool unlimited() const noexcept;

private:
    enum state_value : std::int32_t { idle = 0, busy = 1, waiting = 2 };

    static std::int64_t now_ns() noexcept;

    std::uint64_t count_ = 0;
    std::uint64_t max_;
    std::int64_t window_start_;
    std::int64_t interval_ms_;
    std::optional<boost::asio::steady_timer> timer_;
    std::atomic<std::int32_t> state_{idle};
};

}  // namespace lumo::web::server
