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
    explicit fake_session(std::shared_ptr<client_context> client) : client_(std::move(client)) {
        client_->get_connection().set_writer_wakeup([this] { drain(); });
    }
    fake_session(const fake_session&) = delete;
    fake_session& operator=(const fake_session&) = delete;
    ~fake_session() { client_->get_connection().set_writer_wakeup({}); }

    const std::shared_ptr<client_context>& client() const noexcept { return client_; }

    // Hands one text message to the client as the session does.
    void receive(std::string_view text) { client_->on_message(text); }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        drain();
    }
    void disconnect() { client_->get_connection().close(); }

    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t frame_count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // Waits until at least `count` frames were captured; false on timeout.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }

private:
    void drain() {
        auto& connection = client_->get_connection();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (held_) return;
            }
            std::string text;
            if (!connection.pop(text)) return;
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(text));
            }
            changed_.notify_all();
            connection.write_done();
        }
    }

    std::shared_ptr<client_context> client_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;
    bool held_ = false;
};

}  // namespace lumo::kivo::testing
