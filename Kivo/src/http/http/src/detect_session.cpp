#include <lumo/kivo/http/detect_session.hpp>
#include <lumo/kivo/http/log_format.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <spdlog/logger.h>

namespace lumo::web::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

detect_session::detect_session(tcp_socket&& socket, std::shared_ptr<asio::ssl::context> context,
                               std::shared_ptr<spdlog::logger> logger, std::shared_ptr<request_handler> handler,
                               std::shared_ptr<upgrade_handler<tcp_socket>> plain_upgrade,
                               std::shared_ptr<upgrade_handler<tls_stream>> tls_upgrade,
                               std::shared_ptr<new_session_handler> new_session,
                               std::shared_ptr<const all_rate_limits> limits, bool redirect)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      logger_(std::move(logger)),
      handler_(std::move(handler)),
      plain_upgrade_(std::move(plain_upgrade)),
      tls_upgrade_(std::move(tls_upgrade)),
      new_session_(std::move(new_session)),
      limits_(std::move(limits)),
      redirect_(redirect),
      deadline_(socket_.get_executor()) {}

void detect_session::run() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        // A connection that never shows what it speaks is closed after the deadline.
        self->deadline_.expires_after(detection_deadline);
        self->deadline_.async_wait([weak = std::weak_ptr<detect_session>(self)](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                s->timed_out_ = true;
                boost::system::error_code ignored;
                s->socket_.cancel(ignored);
            }
        });
        beast::async_detect_ssl(self->socket_, self->buffer_, [self](const boost::system::error_code& ec, bool is_tls) {
            self->on_detect(ec, is_tls);
        });
    });
}

void detect_session::on_detect(const boost::system::error_code& detect_error, bool is_tls) {
    deadline_.cancel();
    boost::system::error_code ec = detect_error;
    if (timed_out_ && ec == asio::error::operation_aborted) ec = beast::error::timeout;
    if (ec) {
        boost::system::error_code peer_error;
        const auto peer = socket_.remote_endpoint(peer_error);
        logger_->error("async_detect_ssl() failed!\n  endpoint(): {}:{}\n  error_code(): {}:{}",
                       peer_error ? std::string("(unknown)") : peer.address().to_string(), peer_error ? 0 : peer.port(),
                       code_text(ec), ec.message());
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    if (is_tls) {
        auto session = std::make_shared<tls_session>(std::move(socket_), std::move(context_), std::move(buffer_),
                                                     handler_, logger_, limits_);
        session->set_upgrade_handler(tls_upgrade_);
        // Known before it runs: a close of every session from now on reaches this one too.
        if (new_session_) new_session_->on_new_session(session);
        session->run();
        return;
    }
    if (redirect_) {
        auto forwarder = std::make_shared<tls_session_forwarder>(std::move(socket_), std::move(buffer_), logger_);
        forwarder->start();
        return;
    }
    auto session = std::make_shared<plain_session>(std::move(socket_), std::move(buffer_), handler_, logger_, limits_);
    session->set_upgrade_handler(plain_upgrade_);
    // Known before it runs: a close of every session from now on reaches this one too.
    if (new_session_) new_session_->on_new_session(session);
    session->run();
}

// ---------------------------------------------------------------------------------------------------
// tls_session_forwarder

tls_session_forwarder::tls_session_forwarder(tcp_socket&& socket, beast::flat_buffer buffer,
                                             std::shared_ptr<spdlog::logger> logger)
    : executor_(socket.get_executor()),
      logger_(std::move(logger)),
      buffer_(std::move(buffer)),
      stream_(std::move(socket)) {}

void tls_session_forwarder::start() {
    asio::co_spawn(executor_, redirect(), [self = shared_from_this()](std::exception_ptr e) { self->on_done(e); });
}

asio::awaitable<void> tls_session_forwarder::redirect() {
    parser_.body_limit(0);
    stream_.expires_after(std::chrono::seconds(10));
    co_await beast_http::async_read(stream_, buffer_, parser_, asio::use_awaitable);
    const auto& request = parser_.get();
    const auto host = request.find(beast_http::field::host);
    if (host == request.end()) {
        logger_->warn("Unable to redirect http to https: No \"host\" field found in request.");
        co_return;
    }
    beast_http::response<beast_http::empty_body> response(beast_http::status::temporary_redirect, request.version());
    std::string location = "https://";
    location.append(host->value());
    location.append(request.target());
    response.set(beast_http::field::location, location);
    // The connection ends after this answer; a length lets the client take it without waiting for the close.
    response.content_length(0);
    response.keep_alive(false);
    co_await beast_http::async_write(stream_, response, asio::use_awaitable);
}

void tls_session_forwarder::on_done(std::exception_ptr e) {
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
            const auto& ec = error.code();
            if (ec == asio::error::operation_aborted) return;
            if (!is_peer_gone(ec))
                logger_->error("redirect failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
        } catch (const std::exception& error) {
            logger_->error("redirect failed!\n  what(): {}", error.what());
        } catch (...) {
            logger_->error("redirect failed!");
        }
    }
    stream_.close();
}

}  // namespace lumo::web::server::http
