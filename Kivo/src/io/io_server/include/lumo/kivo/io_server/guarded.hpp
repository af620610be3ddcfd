#pragma once

// A value with a lock of its own. An item has a dozen such properties and a project tens of thousands of items,
// so the lock is a four-byte futex word instead of a forty-byte std::mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace lumo::kivo {

class small_mutex {
public:
    small_mutex() noexcept = default;
    small_mutex(const small_mutex&) = delete;
    small_mutex& operator=(const small_mutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        // 2: locked and someone may be waiting, so the unlocker must wake.
        if (expected != 2) expected = state_.exchange(2, std::memory_order_acquire);
        while (expected != 0) {
            state_.wait(2, std::memory_order_relaxed);
            expected = state_.exchange(2, std::memory_order_acquire);
        }
    }
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    std::atomic<std::uint32_t> state_{0};
};

template <class T>
class guarded {
public:
    guarded() = default;
    explicit guarded(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs f on the value under the lock; f must not call code that could take the same lock.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable small_mutex mutex_;
    T value_{};
};

// A guarded value that most records leave unset: it takes the room of a pointer until it is first set. Reading an
// unset one gives a default-constructed T, exactly what an inline member that was never set would give.
template <class T>
class guarded_box {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_ ? *value_ : T{};
    }
    void set(T value) {
        auto fresh = std::make_unique<T>(std::move(value));
        std::lock_guard lock(mutex_);
        value_.swap(fresh);
    }
    // The same, but a value equal to the default one releases the room instead of filling it.
    void set_or_release(T value) {
        std::unique_ptr<T> fresh;
        if (!(value == T{})) fresh = std::make_unique<T>(std::move(value));
        std::lock_guard lock(mutex_);
        value_.swap(fresh);
    }
    // Runs f on the value (created on first use) under the lock; f must not call code that takes the same lock.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::make_unique<T>();
        return std::forward<F>(f)(*value_);
    }

private:
    mutable small_mutex mutex_;
    std::unique_ptr<T> value_;
};

}  // namespace lumo::kivo
