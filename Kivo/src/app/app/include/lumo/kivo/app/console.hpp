#pragma once

// The operator's console on Linux: a keyboard read without blocking and the signals that stand for
// the console and session events of a desktop (Ctrl+C, closing the terminal, the end of a session) and
// for the restart command.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <termios.h>

namespace lumo::kivo {

// Keys typed on standard input, one at a time and without echo. On a terminal the line discipline is
// switched off for the object's life (signals such as Ctrl+C keep working); a pipe is read as it is.
class console_keyboard {
public:
    static constexpr int no_key = -1;
    static constexpr int end_of_input = -2;

    explicit console_keyboard(int fd = 0) noexcept;
    ~console_keyboard();
    console_keyboard(const console_keyboard&) = delete;
    console_keyboard& operator=(const console_keyboard&) = delete;

    // The next byte when one is waiting, `no_key` when none is, `end_of_input` once input has ended or
    // cannot be read (from then on always `end_of_input`).
    int poll_key() noexcept;

private:
    int fd_;
    bool ended_ = false;
    bool restore_ = false;
    termios saved_{};
};

// While it lives, one thread handles SIGINT and SIGQUIT (interrupt), SIGHUP (terminal closed), SIGTERM
// (end of the session or a service stop) by asking for a shutdown, and SIGUSR1 by asking for a restart.
// A second interrupt in the life of the process ends it at once. Afterwards the signals have their
// default actions again.
class console_ctrl_registration {
public:
    console_ctrl_registration(std::function<void()> request_shutdown, std::function<void()> request_restart);
    ~console_ctrl_registration();
    console_ctrl_registration(const console_ctrl_registration&) = delete;
    console_ctrl_registration& operator=(const console_ctrl_registration&) = delete;

    // Set once a close or end-of-session signal has been handled.
    bool closing() const noexcept { return closing_.load(); }

private:
    struct impl;
    std::atomic<bool> closing_{false};
    std::unique_ptr<impl> impl_;
};

}  // namespace lumo::kivo
