#pragma once

// A promise whose future a coroutine on any Asio executor can co_await. The producing side (a completion from
// a plug-in, a worker thread, a receive loop) settles it from any thread; the awaiting coroutine resumes on its
// own executor. Header-only: plug-in modules compile it in as well.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::utils {

class promise_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class promise_rejected_error : public promise_exception {
public:
    promise_rejected_error() : promise_exception("Promise has already been rejected.") {}
};

class promise_resolved_error : public promise_exception {
public:
    promise_resolved_error() : promise_exception("Promise has already been resolved.") {}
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

namespace detail {

// A suspended coroutine, resumed by posting its handler to the handler's own executor.
class awaitable_continuation {
public:
    virtual ~awaitable_continuation() = default;
    virtual void resume(const boost::asio::any_io_executor& fallback) = 0;
};

template <class Handler>
class awaitable_continuation_of final : public awaitable_continuation {
public:
    explicit awaitable_continuation_of(Handler&& handler) : handler_(std::move(handler)) {}
    void resume(const boost::asio::any_io_executor& fallback) override {
        auto ex = boost::asio::get_associated_executor(handler_, fallback);
        boost::asio::post(ex, std::move(handler_));
    }

private:
    Handler handler_;
};

template <class T>
struct awaitable_value_storage {
    std::optional<T> value;
};

template <>
struct awaitable_value_storage<void> {};

// 0 pending, 1 pending with a waiting coroutine, 2 resolved, 3 rejected.
template <class T>
class awaitable_future_state : public awaitable_value_storage<T> {
public:
    static constexpr int pending = 0;
    static constexpr int waiting = 1;
    static constexpr int resolved = 2;
    static constexpr int rejected = 3;

    explicit awaitable_future_state(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

    std::atomic<int> word{pending};
    std::exception_ptr error;
    std::mutex mutex;
    std::unique_ptr<awaitable_continuation> continuation;
    bool future_retrieved = false;
    boost::asio::any_io_executor executor;

    // Settles under the mutex; the waiting coroutine, if any, is resumed on its own executor.
    template <class Store>
    void settle(int target, Store&& store) {
        std::unique_ptr<awaitable_continuation> resume;
        {
            std::lock_guard lock{mutex};
            const int current = word.load(std::memory_order_acquire);
            if (current == resolved) throw promise_resolved_error();
            if (current == rejected) throw promise_rejected_error();
            if (current != pending && current != waiting) throw promise_unknown_state_error();
            store();
            word.store(target, std::memory_order_release);
            resume = std::move(continuation);
        }
        if (resume) resume->resume(executor);
    }
};

}  // namespace detail

template <class T>
class awaitable_future {
public:
    awaitable_future() = default;
    explicit awaitable_future(std::shared_ptr<detail::awaitable_future_state<T>> state) : state_(std::move(state)) {}

    // Suspends until the promise is settled, then yields its value or rethrows its exception.
    boost::asio::awaitable<T> get() {
        auto state = state_;
        if (!state) throw promise_no_state_error();
        // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
        auto initiation = [state](auto handler) {
            std::unique_lock lock{state->mutex};
            const int word = state->word.load(std::memory_order_acquire);
            if (word == detail::awaitable_future_state<T>::resolved ||
                word == detail::awaitable_future_state<T>::rejected) {
                lock.unlock();
                auto ex = boost::asio::get_associated_executor(handler, state->executor);
                boost::asio::post(ex, std::move(handler));
                return;
            }
            state->continuation =
                std::make_unique<detail::awaitable_continuation_of<decltype(handler)>>(std::move(handler));
            state->word.store(detail::awaitable_future_state<T>::waiting, std::memory_order_release);
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                            boost::asio::use_awaitable);
        if (state->word.load(std::memory_order_acquire) == detail::awaitable_future_state<T>::rejected)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
    }

private:
    std::shared_ptr<detail::awaitable_future_state<T>> state_;
};

template <class T>
class awaitable_promise {
public:
    explicit awaitable_promise(boost::asio::any_io_executor executor)
        : state_(std::make_shared<detail::awaitable_future_state<T>>(std::move(executor))) {}
    awaitable_promise(awaitable_promise&&) noexcept = default;
    awaitable_promise& operator=(awaitable_promise&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    awaitable_promise(const awaitable_promise&) = delete;
    awaitable_promise& operator=(const awaitable_promise&) = delete;
    ~awaitable_promise() { abandon(); }

    awaitable_future<T> get_future() {
        if (!state_) throw promise_no_state_error();
        std::lock_guard lock{state_->mutex};
        if (state_->future_retrieved) throw promise_future_already_retrieved_error();
        state_->future_retrieved = true;
        return awaitable_future<T>{state_};
    }

    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(U value) {
        auto& s = *state_;
        s.settle(s.resolved, [&] { s.value.emplace(std::move(value)); });
    }
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void resolve() {
        state_->settle(state_->resolved, [] {});
    }
    void reject(std::exception_ptr error) {
        auto& s = *state_;
        s.settle(s.rejected, [&] { s.error = std::move(error); });
    }

    bool settled() const noexcept {
        if (!state_) return true;
        const int word = state_->word.load(std::memory_order_acquire);
        return word == state_->resolved || word == state_->rejected;
    }

private:
    // A pending promise whose future was handed out rejects it; never throws.
    void abandon() noexcept {
        if (!state_) return;
        bool retrieved = false;
        {
            std::lock_guard lock{state_->mutex};
            retrieved = state_->future_retrieved;
        }
        if (retrieved && !settled()) {
            try {
                reject(std::make_exception_ptr(promise_abandoned_error()));
            } catch (...) {
                // Settled by another thread meanwhile.
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::awaitable_future_state<T>> state_;
};

}  // namespace lumo::utils
