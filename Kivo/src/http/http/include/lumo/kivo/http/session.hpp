#pragma once

// HTTP sessions: one accepted connection, plain or TLS. The read loop reads one request after another
// under the connection's request rate limit, lets the request handler choose how the body is stored, hands
// WebSocket upgrades to the upgrade handler and every other request to the request handler, whose responses
// the work queue writes in order. One timer bounds every wait; all of a session runs on its own strand.

#include <lumo/kivo/http/messages.hpp>
#include <lumo/kivo/http/rate_limiter.hpp>
#include <lumo/kivo/http/rate_limits.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::web::server::http {

enum session_state : std::int32_t { created = 0, handshaking = 1, open = 2, closing = 3, closed = 4 };

using tcp_socket = boost::asio::ip::tcp::socket;
using tls_stream = boost::asio::ssl::stream<tcp_socket>;

// At most this many responses wait in a session's queue before the session stops reading.
inline constexpr std::size_t max_queued_responses = 8;

template <class Session>
class session_work_queue final : public work_queue {
public:
    explicit session_work_queue(Session& session) : session_(session) {}

    void push(response_variant&& response) override;
    template <class Body>
    void queue(response<Body>&& message);

    std::size_t size() const noexcept { return items_.size(); }
    // Removes the written front item and starts the next; returns the size before the removal.
    std::size_t finish_front();

private:
    template <class Body>
    class work_impl;

    Session& session_;
    std::vector<std::unique_ptr<work>> items_;
};

template <class Derived>
class session_base {
public:
    using executor_type = boost::asio::any_io_executor;

    session_base(const executor_type& executor, boost::beast::flat_buffer buffer,
                 std::shared_ptr<request_handler> handler, std::shared_ptr<spdlog::logger> logger,
                 const std::shared_ptr<const all_rate_limits>& limits);
    session_base(const session_base&) = delete;
    session_base& operator=(const session_base&) = delete;

    void reset_timer(std::int64_t seconds);
    void do_read();
    std::int32_t state() const noexcept { return state_.load(); }
    const executor_type& executor() const noexcept { return executor_; }
    spdlog::logger& logger() const noexcept { return *logger_; }
    std::int64_t timeout() const noexcept { return timeout_; }
    session_work_queue<Derived>& queue() noexcept { return queue_; }

protected:
    void on_timer(const boost::system::error_code& ec);
    void start_wait();
    void on_wait(const boost::system::error_code& ec, std::uint64_t generation);
    boost::asio::awaitable<void> read_coro();
    boost::asio::awaitable<void> prepare_body();
    boost::asio::awaitable<void> read_body_step();
    void on_read_done(std::exception_ptr e);
    Derived& derived() noexcept { return static_cast<Derived&>(*this); }

    executor_type executor_;
    std::shared_ptr<spdlog::logger> logger_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_{};
    bool timer_waiting_ = false;
    std::uint64_t timer_generation_ = 0;
    boost::beast::flat_buffer buffer_;
    session_work_queue<Derived> queue_;
    std::int64_t timeout_ = 15;
    std::atomic<std::int32_t> state_{created};
    std::int32_t status_ = 200;
    std::optional<header_parser> header_parser_;
    request_header current_header_;
    body_parser_variant body_;
    bool upgrade_request_ = false;
    std::shared_ptr<request_handler> handler_;
    async_rate_limiter limiter_;
};

class plain_session final : public session_base<plain_session>, public std::enable_shared_from_this<plain_session> {
public:
    using stream_type = tcp_socket;

    plain_session(tcp_socket&& socket, boost::beast::flat_buffer buffer, std::shared_ptr<request_handler> handler,
                  std::shared_ptr<spdlog::logger> logger, const std::shared_ptr<const all_rate_limits>& limits);

    void set_upgrade_handler(std::shared_ptr<upgrade_handler<tcp_socket>> handler) {
        upgrade_handler_ = std::move(handler);
    }
    void run();
    void force_close();
    std::int32_t graceful_close();
    // Carries out force_close on the session's strand.
    void post_force_close();

    tcp_socket& stream() noexcept { return socket_; }
    tcp_socket& socket() noexcept { return socket_; }
    static constexpr bool secure = false;
    bool client_verified() const noexcept { return false; }
    upgrade_handler<tcp_socket>* upgrader() const noexcept { return upgrade_handler_.get(); }

private:
    tcp_socket socket_;
    std::shared_ptr<upgrade_handler<tcp_socket>> upgrade_handler_;
};

class tls_session final : public session_base<tls_session>, public std::enable_shared_from_this<tls_session> {
public:
    using stream_type = tls_stream;

    tls_session(tcp_socket&& socket, std::shared_ptr<boost::asio::ssl::context> context,
                boost::beast::flat_buffer buffer, std::shared_ptr<request_handler> handler,
                std::shared_ptr<spdlog::logger> logger, const std::shared_ptr<const all_rate_limits>& limits);

    void set_upgrade_handler(std::shared_ptr<upgrade_handler<tls_stream>> handler) {
        upgrade_handler_ = std::move(handler);
    }
    void run();
    void force_close();
    std::int32_t graceful_close();
    void post_force_close();

    tls_stream& stream() noexcept { return stream_; }
    tcp_socket& socket() noexcept { return stream_.next_layer(); }
    static constexpr bool secure = true;
    bool client_verified() const noexcept { return client_verified_; }
    upgrade_handler<tls_stream>* upgrader() const noexcept { return upgrade_handler_.get(); }

private:
    void on_handshake(const boost::system::error_code& ec, std::size_t used);
    void close_socket();

    // The TLS context (shared with the listener) lives as long as the stream that uses it.
    std::shared_ptr<boost::asio::ssl::context> context_;
    tls_stream stream_;
    std::shared_ptr<upgrade_handler<tls_stream>> upgrade_handler_;
    bool client_verified_ = false;
};

}  // namespace lumo::web::server::http
