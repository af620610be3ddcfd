#pragma once

// A stand-in for the WebSocket session in in-process tests: it plays the session's writer for one client
// context and captures every text the client sends. While it writes, every queued text is taken at once
// (the client is always ready); `hold` stops the writer so texts stay queued and readiness waits, `release`
// writes again. `disconnect` closes the connection as a dropped peer would.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo::testing {

class fake_session {
public:
    explicit fake_session(std::shared_ptr<client_context> client)
        : client_(std::move(client)), state_(std::make_shared<state>()) {
        state_->client = client_;
        // The writer may still run on a pool thread after this object is gone: it owns its state.
        client_->get_connection().set_writer_wakeup([s = state_] { s->drain(); });
    }
    fake_session(const fake_session&) = delete;
    fake_session& operator=(const fake_session&) = delete;
    ~fake_session() { client_->get_connection().set_writer_wakeup({}); }

    const std::shared_ptr<client_context>& client() const noexcept { return client_; }

    // Hands one text message to the client as the session does.
    void receive(std::string_view text) { client_->on_message(text); }

    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->held = false;
        }
        state_->drain();
    }
    void disconnect() { client_->get_connection().close(); }

    std::vector<std::string> frames() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }
    std::size_t frame_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames.size();
    }
    // Waits until at least `count` frames were captured; false on timeout.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->frames.size() >= count; });
    }

private:
    struct state {
        std::weak_ptr<client_context> client;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> frames;
        bool held = false;

        // One writer at a time, as a real session has: a wakeup that comes while a drain runs (from another
        // thread, or from inside the drain) makes the running one look again instead of taking frames itself,
        // so frames are recorded in the order they were popped.
        bool draining = false;
        bool again = false;

        void drain() {
            const auto owner = client.lock();
            if (!owner) return;
            {
                std::lock_guard lock(mutex);
                if (draining) {
                    again = true;
                    return;
                }
                draining = true;
            }
            auto& connection = owner->get_connection();
            for (;;) {
                bool stop = false;
                {
                    std::lock_guard lock(mutex);
                    stop = held;
                }
                std::string text;
                if (!stop && connection.pop(text)) {
                    {
                        std::lock_guard lock(mutex);
                        frames.push_back(std::move(text));
                    }
                    changed.notify_all();
                    connection.write_done();
                    continue;
                }
                std::lock_guard lock(mutex);
                if (held || !again) {
                    draining = false;
                    again = false;
                    return;
                }
                again = false;
            }
        }
    };

    std::shared_ptr<client_context> client_;
    std::shared_ptr<state> state_;
};

}  // namespace lumo::kivo::testing
