#pragma once

// A listener accepts TCP connections on one address and port and hands each to an HTTP session: directly
// to a plain session, or first to TLS detection, which makes a TLS session or answers plain HTTP with a
// redirect to HTTPS (or serves it plainly). Accepting is throttled by the listener's rate limiter.

#include <lumo/kivo/http/session.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace lumo::web::server {

namespace detail {
template <class Session>
class new_session_handler_single {
public:
    virtual ~new_session_handler_single() = default;
    virtual void on_new_session(std::shared_ptr<Session> session) = 0;
};
}  // namespace detail

// Told about every session a listener (or its TLS detection) makes.
class new_session_handler : public detail::new_session_handler_single<http::plain_session>,
                            public detail::new_session_handler_single<http::tls_session> {
public:
    using detail::new_session_handler_single<http::plain_session>::on_new_session;
    using detail::new_session_handler_single<http::tls_session>::on_new_session;
};

enum class listener_mode : std::int32_t { plain = 0, detect_redirect = 1, detect_serve = 2 };

class listener : public std::enable_shared_from_this<listener> {
public:
    // Opens, binds (SO_REUSEADDR; IPv6 acceptors v6-only) and listens with the system's backlog. Throws
    // std::system_error naming "open", "bind" or "listen".
    listener(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint, listener_mode mode,
             std::shared_ptr<http::request_handler> handler, std::shared_ptr<spdlog::logger> logger,
             std::shared_ptr<const all_rate_limits> limits);

    // TLS 1.2 and 1.3 only; used in the detecting modes.
    boost::asio::ssl::context& tls_context() noexcept { return *tls_context_; }

    void set_plain_upgrade_handler(std::shared_ptr<http::upgrade_handler<http::tcp_socket>> handler) {
        plain_upgrade_ = std::move(handler);
    }
    void set_tls_upgrade_handler(std::shared_ptr<http::upgrade_handler<http::tls_stream>> handler) {
        tls_upgrade_ = std::move(handler);
    }
    void set_new_session_handler(std::shared_ptr<new_session_handler> handler) { new_session_ = std::move(handler); }

    void start();
    void stop();

    const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept { return endpoint_; }
    bool running() const noexcept { return running_.load(); }

private:
    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    boost::asio::ip::tcp::endpoint endpoint_;
    listener_mode mode_;
    std::shared_ptr<http::request_handler> handler_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::shared_ptr<spdlog::logger> logger_;
    // Guards the acceptor: accepts start on pool threads while stop() may come from any thread.
    std::mutex acceptor_mutex_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<http::upgrade_handler<http::tcp_socket>> plain_upgrade_;
    std::shared_ptr<http::upgrade_handler<http::tls_stream>> tls_upgrade_;
    std::shared_ptr<new_session_handler> new_session_;
    std::shared_ptr<const all_rate_limits> limits_;
    async_rate_limiter accept_limiter_;
};

}  // namespace lumo::web::server
