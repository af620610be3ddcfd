#include <lumo/kivo/app/console.hpp>

#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace lumo::kivo {

namespace asio = boost::asio;

namespace {

// Set by the first interrupt and never cleared, not even by a restart: the second one is the
// operator insisting.
std::atomic<bool> interrupted{false};

std::shared_ptr<spdlog::logger> default_logger() {
    if (auto* m = lumo::log::manager()) return m->logger();
    return spdlog::default_logger();
}

constexpr auto slow_shutdown_warning = std::chrono::seconds(8);

}  // namespace

console_keyboard::console_keyboard(int fd) noexcept : fd_(fd) {
    if (::isatty(fd_) && ::tcgetattr(fd_, &saved_) == 0) {
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        restore_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
}

console_keyboard::~console_keyboard() {
    if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

int console_keyboard::poll_key() noexcept {
    if (ended_) return end_of_input;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) return no_key;
    if (ready < 0) return errno == EINTR ? no_key : (ended_ = true, end_of_input);
    if (!(p.revents & (POLLIN | POLLHUP))) {
        ended_ = true;
        return end_of_input;
    }
    unsigned char c = 0;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return no_key;
    ended_ = true;
    return end_of_input;
}

struct console_ctrl_registration::impl {
    asio::io_context context{1};
    asio::signal_set interrupts{context};
    asio::signal_set session_end{context};
    asio::signal_set restart{context};
    asio::steady_timer slow_timer{context};
    std::function<void()> shutdown;
    std::function<void()> restart_request;
    std::atomic<bool>* closing = nullptr;
    std::thread thread;

    void wait_interrupt() {
        interrupts.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            auto log = default_logger();
            if (interrupted.exchange(true)) {
                log->critical("Emergency shutdown initiated by user.");
                log->flush();
                // Default handling of the signal: the process ends now.
                ::signal(SIGINT, SIG_DFL);
                ::raise(SIGINT);
                ::_exit(130);
            }
            log->info("User requested program termination.");
            shutdown();
            wait_interrupt();
        });
    }

    void wait_session_end() {
        session_end.async_wait([this](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            auto log = default_logger();
            if (signal == SIGHUP)
                log->info("User requested program termination.");
            else
                log->info("The operating system is closing the current session. Shutting down...");
            closing->store(true);
            shutdown();
            slow_timer.expires_after(slow_shutdown_warning);
            slow_timer.async_wait([](const boost::system::error_code& e) {
                if (!e)
                    default_logger()->critical(
                        "Shutting down is taking too long. The program might get terminated by the operating system.");
            });
            wait_session_end();
        });
    }

    void wait_restart() {
        restart.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            default_logger()->info("Restart requested.");
            restart_request();
            wait_restart();
        });
    }
};

console_ctrl_registration::console_ctrl_registration(std::function<void()> request_shutdown,
                                                     std::function<void()> request_restart)
    : impl_(std::make_unique<impl>()) {
    impl_->shutdown = std::move(request_shutdown);
    impl_->restart_request = std::move(request_restart);
    impl_->closing = &closing_;
    impl_->interrupts.add(SIGINT);
    impl_->interrupts.add(SIGQUIT);
    impl_->session_end.add(SIGHUP);
    impl_->session_end.add(SIGTERM);
    impl_->restart.add(SIGUSR1);
    impl_->wait_interrupt();
    impl_->wait_session_end();
    impl_->wait_restart();
    impl_->thread = std::thread([this] {
        lumo::utils::set_current_thread_name("console signals");
        impl_->context.run();
    });
}

console_ctrl_registration::~console_ctrl_registration() {
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ignored;
    // Removing the signals from the sets gives them back their default actions.
    impl_->interrupts.clear(ignored);
    impl_->session_end.clear(ignored);
    impl_->restart.clear(ignored);
}

}  // namespace lumo::kivo
