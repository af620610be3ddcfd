#include <lumo/kivo/http/log_format.hpp>
#include <lumo/kivo/http/session.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/err.h>
#include <spdlog/logger.h>

#include <chrono>
#include <limits>

namespace lumo::web::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool is_peer_gone(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::operation_aborted || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == beast_http::error::end_of_stream || ec == asio::ssl::error::stream_truncated || ec == asio::error::eof;
}

// ---------------------------------------------------------------------------------------------------
// Work queue and response writing

template <class Session>
template <class Body>
class session_work_queue<Session>::work_impl final : public work_queue::work {
public:
    work_impl(Session& session, response<Body>&& message) : session_(session), message_(std::move(message)) {}

    void operator()() override {
        auto self = session_.shared_from_this();
        asio::co_spawn(session_.executor(), write_response(self, message_),
                       [self](std::exception_ptr e) { on_written(*self, e); });
    }

private:
    static asio::awaitable<void> write_response(std::shared_ptr<Session> self, response<Body>& message) {
        std::optional<beast_http::serializer<false, Body>> serializer(std::in_place, message);
        serializer->limit(65536);
        while (!serializer->is_done()) {
            self->reset_timer(64);
            co_await beast_http::async_write_some(self->stream(), *serializer, asio::use_awaitable);
        }
        if (message.need_eof()) {
            self->graceful_close();
            co_return;
        }
        serializer.reset();  // it refers to the message, which goes with the item
        const std::size_t before = self->queue().finish_front();
        if (before >= max_queued_responses)
            self->do_read();
        else
            self->reset_timer(self->timeout());
    }

    static void on_written(Session& session, std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
            if (!(is_peer_gone(error.code()) || error.code() == beast::error::timeout))
                session.logger().error("write failed!\n  error_code(): {}:{}", code_text(error.code()),
                                       error.code().message());
        } catch (const std::exception& error) {
            session.logger().error("write failed!\n  what(): {}", error.what());
        } catch (...) {
            session.logger().error("write failed!");
        }
        session.force_close();
    }

    Session& session_;
    response<Body> message_;
};

template <class Session>
template <class Body>
void session_work_queue<Session>::queue(response<Body>&& message) {
    items_.push_back(std::make_unique<work_impl<Body>>(session_, std::move(message)));
    if (items_.size() == 1) (*items_.front())();
}

template <class Session>
void session_work_queue<Session>::push(response_variant&& response) {
    std::visit(
        [this](auto&& message) {
            using type = std::decay_t<decltype(message)>;
            if constexpr (!std::is_same_v<type, std::monostate>) queue(std::move(message));
        },
        std::move(response));
}

template <class Session>
std::size_t session_work_queue<Session>::finish_front() {
    const std::size_t before = items_.size();
    items_.erase(items_.begin());
    if (!items_.empty()) (*items_.front())();
    return before;
}

// ---------------------------------------------------------------------------------------------------
// session_base

template <class Derived>
session_base<Derived>::session_base(const executor_type& executor, beast::flat_buffer buffer,
                                    std::shared_ptr<request_handler> handler, std::shared_ptr<spdlog::logger> logger,
                                    const std::shared_ptr<const all_rate_limits>& limits)
    : executor_(executor),
      logger_(std::move(logger)),
      timer_(executor),
      buffer_(std::move(buffer)),
      queue_(static_cast<Derived&>(*this)),
      handler_(std::move(handler)),
      limiter_(limits ? limits->http_requests : std::nullopt) {}

template <class Derived>
void session_base<Derived>::reset_timer(std::int64_t seconds) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now().time_since_epoch().count();
    constexpr auto max = std::numeric_limits<clock::rep>::max();
    constexpr auto min = std::numeric_limits<clock::rep>::min();
    // Saturating: the deadline never wraps.
    clock::rep add = 0;
    if (seconds > 0 && seconds > max / 1000000000)
        add = max;
    else if (seconds < 0 && seconds < min / 1000000000)
        add = min;
    else
        add = seconds * 1000000000;
    clock::rep deadline = 0;
    if (__builtin_add_overflow(now, add, &deadline)) deadline = add > 0 ? max : min;
    deadline_ = clock::time_point(clock::duration(deadline));
    // Every request moves the deadline several times. A pending wait that ends no later than the new
    // deadline is kept: when it ends early, it waits again for the rest. Only an earlier deadline re-arms.
    if (timer_waiting_ && deadline_ >= timer_.expiry()) return;
    timer_.expires_at(deadline_);
    start_wait();
}

template <class Derived>
void session_base<Derived>::start_wait() {
    timer_waiting_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.async_wait([self = derived().shared_from_this(), generation](const boost::system::error_code& ec) {
        self->on_wait(ec, generation);
    });
}

template <class Derived>
void session_base<Derived>::on_wait(const boost::system::error_code& ec, std::uint64_t generation) {
    if (generation != timer_generation_) return;  // replaced by a wait for an earlier deadline
    timer_waiting_ = false;
    if (!ec && std::chrono::steady_clock::now() < deadline_) {
        timer_.expires_at(deadline_);
        start_wait();
        return;
    }
    on_timer(ec);
}

template <class Derived>
void session_base<Derived>::on_timer(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        logger_->error("timer failed!\n  error_code(): {}:{}", code_text(ec), ec.message());
        return;
    }
    const std::int32_t s = state_.load();
    if (s == open) reset_timer(timeout_);
    switch (s) {
        case closed:
            break;
        case open:
            derived().graceful_close();
            break;
        default:
            derived().force_close();
            break;
    }
}

template <class Derived>
void session_base<Derived>::do_read() {
    auto self = derived().shared_from_this();
    asio::co_spawn(executor_, read_coro(), [self](std::exception_ptr e) { self->on_read_done(e); });
}

template <class Derived>
void session_base<Derived>::on_read_done(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        const auto& ec = error.code();
        if (ec == asio::error::operation_aborted) return;
        if (!is_peer_gone(ec)) logger_->error("read failed!\n  error_code(): {}:{}", code_text(ec), ec.message());
    } catch (const std::exception& error) {
        logger_->error("read failed!\n  what(): {}", error.what());
    } catch (...) {
        logger_->error("read failed!");
    }
    derived().force_close();
}

template <class Derived>
asio::awaitable<void> session_base<Derived>::prepare_body() {
    current_header_ = header_parser_->get().base();
    const request_header& header = current_header_;
    boost::system::error_code outcome;
    upgrade_request_ = beast::websocket::is_upgrade(header_parser_->get());
    if (upgrade_request_) {
        const auto declared = header_parser_->content_length();
        auto& parser = body_.template emplace<0>(std::move(*header_parser_));
        parser.body_limit(0);
        if (declared && *declared != 0) outcome = beast_http::error::body_limit;
    } else {
        try {
            co_await handler_->prepare_body(header, *header_parser_, body_);
        } catch (const boost::system::system_error& e) {
            outcome = e.code();
        } catch (const std::system_error& e) {
            outcome = boost::system::error_code(e.code());
        }
    }
    if (!outcome)
        status_ = 200;
    else if (outcome == boost::system::errc::invalid_argument)
        status_ = 400;
    else
        status_ = 500;
}

template <class Derived>
asio::awaitable<void> session_base<Derived>::read_body_step() {
    auto& stream = derived().stream();
    switch (body_.index()) {
        case 0:
            co_await beast_http::async_read_some(stream, buffer_, std::get<0>(body_), asio::use_awaitable);
            break;
        case 1:
            co_await beast_http::async_read_some(stream, buffer_, std::get<1>(body_), asio::use_awaitable);
            break;
        case 2:
            co_await beast_http::async_read_some(stream, buffer_, std::get<2>(body_), asio::use_awaitable);
            break;
        default:
            co_await beast_http::async_read_some(stream, buffer_, std::get<3>(body_), asio::use_awaitable);
            break;
    }
}

template <class Derived>
asio::awaitable<void> session_base<Derived>::read_coro() {
    auto self = derived().shared_from_this();
    for (;;) {
        if (queue_.size() >= max_queued_responses) co_return;

        if (!limiter_.unlimited()) {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [this, self](auto handler) {
                    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                    auto resume = [shared, executor = executor_] {
                        asio::post(executor, [shared] { std::move (*shared)(); });
                    };
                    try {
                        limiter_.wait_on_exceed(executor_, self, resume);
                    } catch (const std::exception&) {
                        logger_->critical(
                            "web::server::http::session_base::read_coro(): rate_limiter exception. This is a bug. The "
                            "rate_limiter does not work properly.");
                        resume();
                    }
                },
                asio::use_awaitable);
        }

        reset_timer(timeout_);
        header_parser_.emplace();
        header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        co_await beast_http::async_read_header(derived().stream(), buffer_, *header_parser_, asio::use_awaitable);

        co_await prepare_body();

        if (status_ == 200) {
            while (!std::visit([](auto& p) { return p.is_done(); }, body_)) {
                reset_timer(5);
                co_await read_body_step();
            }
        }
        reset_timer(timeout_);

        if (status_ != 200) {
            auto r = make_empty_response(static_cast<unsigned>(status_), current_header_);
            queue_.queue(std::move(r));
            co_return;
        }

        if (upgrade_request_) {
            auto& parser = std::get<0>(body_);
            auto* upgrader = derived().upgrader();
            const request_header& header = current_header_;
            const unsigned status =
                upgrader ? upgrader->handle(parser.release(), derived().stream(), derived().client_verified()) : 400;
            if (status == 200) {
                timer_.cancel();
                state_.store(closed);
                co_return;
            }
            auto r = make_empty_response(status, header);
            queue_.queue(std::move(r));
            co_return;
        }

        connection_info info;
        info.local = derived().socket().local_endpoint();
        info.remote = derived().socket().remote_endpoint();
        info.secure = Derived::secure;
        request_variant request = [this]() -> request_variant {
            switch (body_.index()) {
                case 0:
                    return std::get<0>(body_).release();
                case 1:
                    return std::get<1>(body_).release();
                case 2:
                    return std::get<2>(body_).release();
                default:
                    return std::get<3>(body_).release();
            }
        }();
        co_await handler_->handle(std::move(request), std::move(info), queue_);
        // Pipelined bytes after this request stay in the buffer for the next one.
    }
}

// ---------------------------------------------------------------------------------------------------
// plain_session

plain_session::plain_session(tcp_socket&& socket, beast::flat_buffer buffer, std::shared_ptr<request_handler> handler,
                             std::shared_ptr<spdlog::logger> logger,
                             const std::shared_ptr<const all_rate_limits>& limits)
    : session_base(socket.get_executor(), std::move(buffer), std::move(handler), std::move(logger), limits),
      socket_(std::move(socket)) {}

void plain_session::run() {
    state_.store(open);
    reset_timer(timeout_);
    do_read();
}

void plain_session::force_close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    state_.store(closed);
}

void plain_session::post_force_close() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->force_close(); });
}

std::int32_t plain_session::graceful_close() {
    const std::int32_t previous = state_.load();
    if (previous == closed) return previous;
    if (previous == open) {
        boost::system::error_code ignored;
        socket_.shutdown(tcp_socket::shutdown_send, ignored);
        state_.store(closing);
        return previous;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    state_.store(closed);
    return previous;
}

// ---------------------------------------------------------------------------------------------------
// tls_session

tls_session::tls_session(tcp_socket&& socket, std::shared_ptr<asio::ssl::context> context, beast::flat_buffer buffer,
                         std::shared_ptr<request_handler> handler, std::shared_ptr<spdlog::logger> logger,
                         const std::shared_ptr<const all_rate_limits>& limits)
    : session_base(socket.get_executor(), std::move(buffer), std::move(handler), std::move(logger), limits),
      context_(std::move(context)),
      stream_(std::move(socket), *context_) {}

void tls_session::run() {
    state_.store(handshaking);
    reset_timer(15);
    stream_.set_verify_callback([this](bool preverified, asio::ssl::verify_context&) {
        client_verified_ = preverified;
        return preverified;
    });
    stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t used) {
                                self->on_handshake(ec, used);
                            });
}

namespace {

// The level of a failed handshake: the peer refusing our certificate is routine, a peer that shares no
// protocol, cipher or group with us is worth a warning, the rest is an error.
spdlog::level::level_enum handshake_failure_level(const boost::system::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return spdlog::level::err;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == 1042 || reason == 1046) return spdlog::level::debug;
    static constexpr int warning_alerts[] = {10, 20, 21, 22, 30, 40, 41, 42, 43, 44, 45,  46,  47,
                                             48, 49, 50, 51, 60, 70, 71, 80, 86, 90, 100, 109, 116};
    for (const int alert : warning_alerts)
        if (reason == 1000 + alert) return spdlog::level::warn;
    if (reason == 193 || reason == 410 || reason == 376) return spdlog::level::warn;
    return spdlog::level::err;
}

}  // namespace

void tls_session::on_handshake(const boost::system::error_code& ec, std::size_t used) {
    if (!ec) {
        buffer_.consume(used);
        state_.store(open);
        do_read();
        return;
    }
    if (ec == asio::error::operation_aborted) return;
    logger_->log(handshake_failure_level(ec), "tls handshake failed!\n  error_code(): {}:{}", code_text(ec),
                 ec.message());
    // Nothing more can happen on this connection: close it now rather than when the handshake timer ends.
    force_close();
}

void tls_session::close_socket() {
    auto& socket = stream_.next_layer();
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        socket.close(ignored);
    }
    timer_.cancel();
    state_.store(closed);
}

void tls_session::force_close() {
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
    stream_.next_layer().close(ignored);
    timer_.cancel();
    state_.store(closed);
}

void tls_session::post_force_close() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->force_close(); });
}

std::int32_t tls_session::graceful_close() {
    const std::int32_t previous = state_.load();
    if (previous == closed) return previous;
    if (previous == open) {
        stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec || ec == asio::error::bad_descriptor) return;
            if (!(ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
                  ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe || ec == asio::error::eof))
                self->logger_->error("tls shutdown failed!\n  error_code(): {}:{}", code_text(ec), ec.message());
            self->close_socket();
        });
        state_.store(closing);
        return previous;
    }
    close_socket();
    return previous;
}

// ---------------------------------------------------------------------------------------------------
// Shared responses

response<beast_http::string_body> make_response(beast_http::status status, const request_header& request) {
    response<beast_http::string_body> r(status, request.version());
    apply_keep_alive(r, request);
    return r;
}

response<beast_http::empty_body> make_empty_response(unsigned status, const request_header& request) {
    response<beast_http::empty_body> r(static_cast<beast_http::status>(status), request.version());
    apply_keep_alive(r, request);
    // An explicit length keeps an HTTP/1.1 connection usable after the response; 1xx, 204 and 304 carry none.
    if (!(status < 200 || status == 204 || status == 304)) r.content_length(0);
    return r;
}

response<beast_http::string_body> make_error_response(unsigned status, const request_header& request) {
    auto r = make_response(static_cast<beast_http::status>(status), request);
    r.set(beast_http::field::content_type, "text/plain");
    r.body() = std::to_string(status);
    r.content_length(r.body().size());
    return r;
}

template class session_base<plain_session>;
template class session_base<tls_session>;
template class session_work_queue<plain_session>;
template class session_work_queue<tls_session>;

}  // namespace lumo::web::server::http
