#pragma once

// Objects that live across several commands of one client under numeric handles: the files a client opened
// and the queries it pages through. Each value has its own mutex, so two commands never use one value at
// once while different handles are used in parallel.
//
// A lookup takes the entry under the table's lock and waits for the value's lock only after releasing the
// table's: one long read of a file must not hold up every other file command of the client.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace lumo::kivo {

template <class T>
class locked_value {
public:
    struct storage_type {
        template <class... Args>
        explicit storage_type(Args&&... args) : value(std::forward<Args>(args)...) {}
        std::mutex mutex;
        // Set by removal; a lookup that waited for the value finds the handle gone.
        std::atomic<bool> removed{false};
        T value;
    };

    // Holds the value's lock; empty when the handle is unknown.
    class guard {
    public:
        guard() = default;
        explicit guard(std::shared_ptr<storage_type> storage)
            : storage_(std::move(storage)), mutex_(&storage_->mutex), owns_lock_(true) {
            mutex_->lock();
        }
        guard(guard&& other) noexcept
            : storage_(std::move(other.storage_)),
              mutex_(std::exchange(other.mutex_, nullptr)),
              owns_lock_(std::exchange(other.owns_lock_, false)) {}
        guard& operator=(guard&& other) noexcept {
            if (this != &other) {
                reset();
                storage_ = std::move(other.storage_);
                mutex_ = std::exchange(other.mutex_, nullptr);
                owns_lock_ = std::exchange(other.owns_lock_, false);
            }
            return *this;
        }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        ~guard() { reset(); }

        explicit operator bool() const noexcept { return owns_lock_; }
        T& operator*() const noexcept { return storage_->value; }
        T* operator->() const noexcept { return &storage_->value; }
        // The handle was removed while this guard waited for the value.
        bool removed() const noexcept { return storage_ && storage_->removed.load(); }

        void reset() noexcept {
            if (owns_lock_) mutex_->unlock();
            owns_lock_ = false;
            mutex_ = nullptr;
            storage_.reset();
        }

    private:
        std::shared_ptr<storage_type> storage_;
        std::mutex* mutex_ = nullptr;
        bool owns_lock_ = false;
    };
};

// Handles come from a counter shared by all clients of the process, so a handle is unique when issued.
template <class T>
class handle_table {
public:
    using guard = typename locked_value<T>::guard;

    explicit handle_table(std::atomic<std::uint64_t>& counter) noexcept : counter_(counter) {}
    handle_table(const handle_table&) = delete;
    handle_table& operator=(const handle_table&) = delete;

    std::uint64_t add(T value) {
        auto storage = std::make_shared<typename locked_value<T>::storage_type>(std::move(value));
        std::lock_guard lock(mutex_);
        std::uint64_t handle = counter_.fetch_add(1);
        while (entries_.contains(handle)) handle = counter_.fetch_add(1);
        entries_.emplace(handle, std::move(storage));
        return handle;
    }

    guard find(std::uint64_t handle) const {
        std::shared_ptr<typename locked_value<T>::storage_type> storage;
        {
            std::lock_guard lock(mutex_);
            const auto found = entries_.find(handle);
            if (found == entries_.end()) return {};
            storage = found->second;
        }
        guard taken(std::move(storage));
        if (taken.removed()) return {};
        return taken;
    }

    bool remove(std::uint64_t handle) {
        std::shared_ptr<typename locked_value<T>::storage_type> erased;
        {
            std::lock_guard lock(mutex_);
            const auto found = entries_.find(handle);
            if (found == entries_.end()) return false;
            erased = std::move(found->second);
            entries_.erase(found);
        }
        erased->removed.store(true);
        // The value is destroyed here unless a command still holds it; then with that command's guard.
        return true;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::atomic<std::uint64_t>& counter_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<typename locked_value<T>::storage_type>> entries_;
};

}  // namespace lumo::kivo
