#pragma once

// How a WebSocket session and the client it serves see each other. The session hands incoming messages to a
// `limiting_message_handler` and takes outgoing ones from a `send_queue`; the client side ends the session
// through `session_base_interface`. The queue's two gates park the session's next read and next write until
// the client side is ready, which is the server's back-pressure towards slow clients.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace lumo::web::server {
class async_rate_limiter;
}

namespace lumo::web::server::ws {

// Runs small tasks as soon as a condition holds, in arrival order. `post` and `drain` may run on any thread
// at the same time; every task runs exactly once, never under the gate's lock.
class gated_task_queue {
public:
    using predicate_function = bool (*)(const void* owner);
    using task = std::function<void()>;

    gated_task_queue(predicate_function predicate, const void* owner) noexcept : predicate_(predicate), owner_(owner) {}
    gated_task_queue(const gated_task_queue&) = delete;
    gated_task_queue& operator=(const gated_task_queue&) = delete;
    // Queued tasks are destroyed without running.
    ~gated_task_queue() = default;

    // Runs the task at once while the condition holds, else queues it.
    void post(task t);
    // Runs queued tasks while the condition holds; called by whoever may have made it true.
    void drain();
    // Destroys the queued tasks without running them (outside the lock).
    void clear();

    std::uint64_t queued() const noexcept { return count_.load(); }

private:
    bool holds() const { return predicate_(owner_); }

    std::atomic<std::uint64_t> count_{0};
    predicate_function predicate_;
    const void* owner_;
    std::mutex mutex_;
    std::deque<task> tasks_;
};

class message_handler {
public:
    virtual ~message_handler() = default;
    // One complete message; the view is valid only during the call.
    virtual void on_message(std::string_view text) = 0;
    virtual void on_binary_message(std::string_view data) = 0;
    // The session has stopped; called at most once per session.
    virtual void on_disconnect() = 0;
};

class limiting_message_handler : public message_handler {
public:
    // Limits the client's incoming messages; lives as long as the handler.
    virtual async_rate_limiter& message_rate_limits() = 0;
};

class send_queue {
public:
    send_queue() noexcept
        : write_gate([](const void* q) { return static_cast<const send_queue*>(q)->has_pending(); }, this),
          read_gate([](const void* q) { return static_cast<const send_queue*>(q)->can_receive(); }, this) {}
    send_queue(const send_queue&) = delete;
    send_queue& operator=(const send_queue&) = delete;
    virtual ~send_queue() = default;

    // The connection was closed: nothing more is written.
    virtual bool closed() const = 0;
    // At least one outgoing message waits.
    virtual bool has_pending() const = 0;
    // The client side can take another incoming message now.
    virtual bool can_receive() const = 0;
    // Removes the oldest outgoing message; false when none waits.
    virtual bool pop(std::string& message, bool& text) = 0;

    gated_task_queue write_gate;
    gated_task_queue read_gate;
};

class session_base_interface {
public:
    virtual ~session_base_interface() = default;
    // Ends the session from any thread: its connection is closed once and it stops on its own executor.
    virtual void close() = 0;
};

}  // namespace lumo::web::server::ws
