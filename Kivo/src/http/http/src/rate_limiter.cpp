#include <lumo/kivo/http/rate_limiter.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace lumo::web::server {

namespace {

constexpr std::uint64_t no_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t no_interval = std::numeric_limits<std::int64_t>::max();
const char* const logic_error_text = "async_rate_limiter internal logic error.";

}  // namespace

std::int64_t async_rate_limiter::now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

async_rate_limiter::async_rate_limiter(const std::optional<lumo::utils::rate_limiter_config>& config)
    : max_(config ? config->max_rate : no_max),
      window_start_(now_ns()),
      interval_ms_(config ? config->interval.count() : no_interval) {}

bool async_rate_limiter::unlimited() const noexcept {
    // Only read while no other thread changes the limits (the owner's own acquisitions).
    return max_ == no_max && state_.load(std::memory_order_acquire) == idle;
}

void async_rate_limiter::wait_on_exceed(const boost::asio::any_io_executor& executor, std::shared_ptr<void> owner,
                                        continuation next) {
    for (;;) {
        std::int32_t expected = idle;
        if (state_.compare_exchange_weak(expected, busy, std::memory_order_acquire)) break;
        if (expected == waiting) throw std::logic_error("async_rate_limiter::wait_on_exceed() already waiting.");
    }
    if (count_ >= max_) {
        const std::int64_t now = now_ns();
        if (now > window_start_ + interval_ms_ * 1000000) {
            window_start_ = now;
            count_ -= max_;
        }
    }
    ++count_;
    if (count_ <= max_) {
        std::int32_t expected = busy;
        if (!state_.compare_exchange_strong(expected, idle, std::memory_order_release))
            throw std::logic_error(logic_error_text);
        next();
        return;
    }
    std::int32_t expected = busy;
    if (!state_.compare_exchange_strong(expected, waiting, std::memory_order_release))
        throw std::logic_error(logic_error_text);
    timer_.emplace(executor);
    timer_->cancel();
    timer_->expires_at(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(window_start_ + interval_ms_ * 1000000))));
    timer_->async_wait([this, owner = std::move(owner), next = std::move(next)](const boost::system::error_code&) {
        // Whatever ended the wait (expiry, cancellation, error) ends it for the caller too.
        for (;;) {
            std::int32_t expected = waiting;
            if (state_.compare_exchange_weak(expected, idle, std::memory_order_acq_rel)) break;
        }
        next();
    });
}

void async_rate_limiter::set_limits(const std::optional<lumo::utils::rate_limiter_config>& config) {
    std::int32_t found = 0;
    for (;;) {
        found = state_.load(std::memory_order_acquire);
        if (found == busy) continue;
        std::int32_t expected = found;
        if (state_.compare_exchange_weak(expected, busy, std::memory_order_acquire)) break;
    }
    max_ = config ? config->max_rate : no_max;
    interval_ms_ = config ? config->interval.count() : no_interval;
    std::int32_t expected = busy;
    if (!state_.compare_exchange_strong(expected, found, std::memory_order_release))
        throw std::logic_error(logic_error_text);
}

}  // namespace lumo::web::server
