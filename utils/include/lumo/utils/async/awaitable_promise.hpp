#pragma once

// A one-shot channel that carries one result, or one exception, from a producer on any thread to exactly one
// coroutine awaiting it on its own executor.
//
// The producer never runs the consumer's code: a coroutine that is already waiting is resumed as a job queued on
// the executor associated with its completion handler (never inline on the settling thread); a coroutine that
// awaits an already settled future continues at once. While a coroutine waits, its executor counts the wait as
// outstanding work, so an io_context does not run out of work while the result is still to come from elsewhere.
//
//     lumo::utils::awaitable_promise<int> promise;
//     auto future = promise.get_future();
//     std::thread([p = std::move(promise)]() mutable { p.set_value(42); }).detach();
//     int value = co_await future.async_wait();

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution/bad_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::utils {

class promise_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class promise_resolved_error : public promise_exception {
public:
    promise_resolved_error() : promise_exception("Promise has already been resolved.") {}
};

class promise_rejected_error : public promise_exception {
public:
    promise_rejected_error() : promise_exception("Promise has already been rejected.") {}
};

class promise_unknown_state_error : public promise_exception {
public:
    promise_unknown_state_error() : promise_exception("Unknown promise state.") {}
};

class promise_no_state_error : public promise_exception {
public:
    promise_no_state_error() : promise_exception("Future has no state.") {}
};

class promise_future_already_retrieved_error : public promise_exception {
public:
    promise_future_already_retrieved_error() : promise_exception("Future already retrieved for this promise.") {}
};

class promise_abandoned_error : public promise_exception {
public:
    promise_abandoned_error() : promise_exception("Promise abandoned.") {}
};

enum class promise_state : std::uint32_t {
    pending = 0,   // not settled, nobody waits
    awaited = 1,   // not settled, a waiter is registered
    resolved = 2,  // settled with a value
    rejected = 3,  // settled with an exception
};

namespace detail {

// The single compare-exchange step of every settlement and registration. Refuses to leave a final state: a
// settled `expected` throws instead of being exchanged. On failure `expected` receives the value found.
inline bool transition_promise_state(std::atomic<std::uint32_t>& word, std::uint32_t& expected, std::uint32_t desired) {
    if (expected == static_cast<std::uint32_t>(promise_state::resolved)) {
        throw promise_resolved_error();
    }
    if (expected == static_cast<std::uint32_t>(promise_state::rejected)) {
        throw promise_rejected_error();
    }
    if (expected > static_cast<std::uint32_t>(promise_state::awaited)) {
        throw promise_unknown_state_error();
    }
    return word.compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

template <typename T>
struct promise_signature {
    using type = void(std::exception_ptr, T);
};
template <>
struct promise_signature<void> {
    using type = void(std::exception_ptr);
};

struct promise_empty_value {};

template <typename T, typename Executor = boost::asio::any_io_executor>
class awaitable_future_state {
    static constexpr bool is_void = std::is_void_v<T>;
    using value_type = std::conditional_t<is_void, promise_empty_value, T>;

    struct private_tag {};

public:
    using signature = typename promise_signature<T>::type;

    explicit awaitable_future_state(private_tag) {}

    static std::shared_ptr<awaitable_future_state> create() {
        return std::make_shared<awaitable_future_state>(private_tag{});
    }

    awaitable_future_state(const awaitable_future_state&) = delete;
    awaitable_future_state& operator=(const awaitable_future_state&) = delete;

    ~awaitable_future_state() {
        // Nobody can be waiting any more (a waiter is resumed before its promise lets go), so this settles only
        // for consistency; what remains is destroyed with the members.
        abandon();
    }

    // Hands out the right to await this state; true exactly once.
    bool retrieve_future() noexcept { return !future_retrieved_.test_and_set(std::memory_order_seq_cst); }

    template <typename... V>
    void set_value(V&&... v) {
        claim_settlement();
        if constexpr (!is_void) {
            value_ = value_type(std::forward<V>(v)...);
        }
        publish(promise_state::resolved);
    }

    void set_exception(std::exception_ptr e) {
        if (!e) {
            e = std::make_exception_ptr(promise_exception("Promise rejected without an exception."));
        }
        claim_settlement();
        exception_ = std::move(e);
        publish(promise_state::rejected);
    }

    // Settles a still open state with "Promise abandoned." once its future is out; never throws.
    void abandon() noexcept {
        if (!future_retrieved_.test(std::memory_order_seq_cst) ||
            state_.load(std::memory_order_seq_cst) >= static_cast<std::uint32_t>(promise_state::resolved)) {
            return;
        }
        if (settle_claimed_.exchange(true, std::memory_order_seq_cst)) {
            return;  // another settlement is on its way
        }
        try {
            exception_ = std::make_exception_ptr(promise_abandoned_error());
        } catch (...) {
            exception_ = std::current_exception();
        }
        try {
            publish(promise_state::rejected);
        } catch (...) {
            // The waiter's executor refused the job; nothing else can report it from a destructor.
        }
    }

    std::uint32_t current_state() const noexcept { return state_.load(std::memory_order_seq_cst); }

    template <typename Handler>
    void await_initiate(Handler&& handler) {
        using handler_type = std::decay_t<Handler>;
        std::uint32_t seen = state_.load(std::memory_order_seq_cst);
        if (seen == static_cast<std::uint32_t>(promise_state::resolved)) {
            complete_resolved(handler);
            return;
        }
        if (seen == static_cast<std::uint32_t>(promise_state::rejected)) {
            complete_rejected(handler, exception_);
            return;
        }
        bool slot_taken = false;
        {
            std::lock_guard lock(mutex_);
            if (waiter_) {
                slot_taken = true;
            } else {
                waiter_ = std::make_unique<waiter_impl<handler_type>>(std::forward<Handler>(handler));
            }
        }
        if (slot_taken) {
            // A second concurrent await is a misuse; the first waiter keeps the slot.
            complete_rejected(handler, std::make_exception_ptr(promise_exception("Future is already awaited.")));
            return;
        }
        for (;;) {
            seen = state_.load(std::memory_order_seq_cst);
            if (seen != static_cast<std::uint32_t>(promise_state::pending)) {
                if (seen == static_cast<std::uint32_t>(promise_state::resolved) ||
                    seen == static_cast<std::uint32_t>(promise_state::rejected)) {
                    resume_waiter();
                }
                return;
            }
            if (transition_promise_state(state_, seen, static_cast<std::uint32_t>(promise_state::awaited))) {
                return;
            }
        }
    }

    // Hands the stored result to the registered waiter, if there is one, as a job on the waiter's executor.
    void resume_waiter() {
        std::unique_ptr<waiter_base> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = std::move(waiter_);
        }
        if (!waiter) {
            return;
        }
        const auto seen = state_.load(std::memory_order_seq_cst);
        if (seen == static_cast<std::uint32_t>(promise_state::resolved)) {
            if constexpr (is_void) {
                waiter->resume(nullptr);
            } else {
                waiter->resume(nullptr, std::move(value_));
            }
        } else if (seen == static_cast<std::uint32_t>(promise_state::rejected)) {
            if constexpr (is_void) {
                waiter->resume(exception_);
            } else {
                waiter->resume(exception_, value_type{});
            }
        }
    }

private:
    struct waiter_base {
        virtual ~waiter_base() = default;
        virtual void resume(std::exception_ptr e, value_type v = {}) = 0;
    };

    template <typename Handler>
    struct waiter_impl final : waiter_base {
        using executor_type = boost::asio::associated_executor_t<Handler>;
        using work_type = std::decay_t<decltype(boost::asio::prefer(std::declval<const executor_type&>(),
                                                                    boost::asio::execution::outstanding_work.tracked))>;

        explicit waiter_impl(Handler&& h) : executor(boost::asio::get_associated_executor(h)), handler(std::move(h)) {
            if constexpr (std::is_constructible_v<bool, const executor_type&>) {
                if (!static_cast<bool>(executor)) {
                    return;  // an empty executor is reported to the settling side when it tries to resume
                }
            }
            // Keeps the waiter's io_context running while the result is still to come from another thread.
            work.emplace(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
        }

        void resume(std::exception_ptr e, [[maybe_unused]] value_type v) override {
            if (!work) {
                boost::asio::detail::throw_exception(boost::asio::execution::bad_executor());
            }
            dispatch_job(boost::asio::require(*work, boost::asio::execution::blocking.never), std::move(e),
                         std::move(v));
        }

        template <typename Ex>
        void dispatch_job(const Ex& ex, std::exception_ptr e, [[maybe_unused]] value_type v) {
            if constexpr (is_void) {
                ex.execute([h = std::move(handler), e = std::move(e)]() mutable { std::move(h)(std::move(e)); });
            } else {
                ex.execute([h = std::move(handler), e = std::move(e), v = std::move(v)]() mutable {
                    std::move(h)(std::move(e), std::move(v));
                });
            }
        }

        executor_type executor;
        std::optional<work_type> work;
        Handler handler;
    };

    template <typename Handler>
    void complete_resolved(Handler& handler) {
        auto h = std::move(handler);
        if constexpr (is_void) {
            std::move(h)(std::exception_ptr());
        } else {
            std::move(h)(std::exception_ptr(), std::move(value_));
        }
    }

    template <typename Handler>
    static void complete_rejected(Handler& handler, std::exception_ptr e) {
        auto h = std::move(handler);
        if constexpr (is_void) {
            std::move(h)(std::move(e));
        } else {
            std::move(h)(std::move(e), T{});
        }
    }

    // Only one settlement may write the result; a later one waits until the first is published and is then
    // refused by the transition step, so the first result is never overwritten.
    void claim_settlement() {
        if (!settle_claimed_.exchange(true, std::memory_order_seq_cst)) {
            return;
        }
        std::uint32_t seen = state_.load(std::memory_order_seq_cst);
        while (seen < static_cast<std::uint32_t>(promise_state::resolved)) {
            std::this_thread::yield();
            seen = state_.load(std::memory_order_seq_cst);
        }
        transition_promise_state(state_, seen, seen);  // throws for the settled state found
        throw promise_unknown_state_error();
    }

    void publish(promise_state target) {
        std::uint32_t expected = state_.load(std::memory_order_seq_cst);
        while (!transition_promise_state(state_, expected, static_cast<std::uint32_t>(target))) {}
        if (expected == static_cast<std::uint32_t>(promise_state::awaited)) {
            resume_waiter();
        }
    }

    std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(promise_state::pending)};
    std::atomic_flag future_retrieved_;
    std::atomic<bool> settle_claimed_{false};
    value_type value_{};
    std::exception_ptr exception_;
    std::mutex mutex_;
    std::unique_ptr<waiter_base> waiter_;
};

}  // namespace detail

template <typename T, typename Executor = boost::asio::any_io_executor>
class awaitable_future {
public:
    using state_type = detail::awaitable_future_state<T, Executor>;

    awaitable_future() noexcept = default;
    explicit awaitable_future(std::shared_ptr<state_type> state) noexcept : state_(std::move(state)) {}
    awaitable_future(awaitable_future&&) noexcept = default;
    awaitable_future& operator=(awaitable_future&&) noexcept = default;
    awaitable_future(const awaitable_future&) = delete;
    awaitable_future& operator=(const awaitable_future&) = delete;

    bool valid() const noexcept { return state_ != nullptr; }

    // Waits for the result: `co_await future.async_wait()` yields the value or throws the stored exception.
    // The future is consumed; awaiting it again throws "Future has no state.".
    template <typename CompletionToken = boost::asio::use_awaitable_t<Executor>>
    auto async_wait(CompletionToken&& token = {}) {
        return boost::asio::async_initiate<CompletionToken, typename state_type::signature>(
            [](auto handler, std::shared_ptr<state_type> state) {
                if (!state) {
                    auto h = std::move(handler);
                    if constexpr (std::is_void_v<T>) {
                        std::move(h)(std::make_exception_ptr(promise_no_state_error()));
                    } else {
                        std::move(h)(std::make_exception_ptr(promise_no_state_error()), T{});
                    }
                    return;
                }
                state->await_initiate(std::move(handler));
            },
            token, std::move(state_));
    }

private:
    std::shared_ptr<state_type> state_;
};

template <typename T, typename Executor = boost::asio::any_io_executor>
class awaitable_promise {
public:
    using state_type = detail::awaitable_future_state<T, Executor>;
    using future_type = awaitable_future<T, Executor>;

    awaitable_promise() : state_(state_type::create()) {}
    awaitable_promise(awaitable_promise&&) noexcept = default;
    awaitable_promise& operator=(awaitable_promise&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    awaitable_promise(const awaitable_promise&) = delete;
    awaitable_promise& operator=(const awaitable_promise&) = delete;

    ~awaitable_promise() { release(); }

    future_type get_future() {
        if (!state_) {
            throw promise_no_state_error();
        }
        if (!state_->retrieve_future()) {
            throw promise_future_already_retrieved_error();
        }
        return future_type(state_);
    }

    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    void set_value() {
        checked_state().set_value();
    }

    template <typename V, typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    void set_value(V&& value) {
        checked_state().set_value(std::forward<V>(value));
    }

    void set_exception(std::exception_ptr e) { checked_state().set_exception(std::move(e)); }

    template <typename E, typename = std::enable_if_t<!std::is_same_v<std::decay_t<E>, std::exception_ptr>>>
    void set_exception(E&& e) {
        checked_state().set_exception(std::make_exception_ptr(std::forward<E>(e)));
    }

    bool valid() const noexcept { return state_ != nullptr; }

private:
    state_type& checked_state() {
        if (!state_) {
            throw promise_no_state_error();
        }
        return *state_;
    }

    void release() noexcept {
        if (state_) {
            state_->abandon();
            state_.reset();
        }
    }

    std::shared_ptr<state_type> state_;
};

}  // namespace lumo::utils
