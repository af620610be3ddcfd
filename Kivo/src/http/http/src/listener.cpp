#include <lumo/kivo/http/detect_session.hpp>
#include <lumo/kivo/http/listener.hpp>
#include <lumo/kivo/http/log_format.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/logger.h>

namespace lumo::web::server {

namespace asio = boost::asio;
using http::code_text;

namespace {

[[noreturn]] void throw_step(const boost::system::error_code& ec, const char* step) {
    throw std::system_error(std::error_code(ec), step);
}

}  // namespace

listener::listener(asio::any_io_executor executor, asio::ip::tcp::endpoint endpoint, listener_mode mode,
                   std::shared_ptr<http::request_handler> handler, std::shared_ptr<spdlog::logger> logger,
                   std::shared_ptr<const all_rate_limits> limits)
    : executor_(std::move(executor)),
      tls_context_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
      endpoint_(std::move(endpoint)),
      mode_(mode),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      acceptor_(executor_),
      limits_(std::move(limits)),
      accept_limiter_(limits_ ? limits_->listener : std::nullopt) {
    tls_context_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    acceptor_.open(endpoint_.protocol(), ec);
    if (ec) throw_step(ec, "open");
    // A restart inside the process has to bind again at once; an IPv6 acceptor serves IPv6 only, so IPv4
    // clients never appear as mapped addresses.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && endpoint_.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (ec) throw_step(ec, "open");
    acceptor_.bind(endpoint_, ec);
    if (ec) throw_step(ec, "bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw_step(ec, "listen");
    // Port 0 asks the system for a port; keep the one it chose.
    endpoint_ = acceptor_.local_endpoint(ec);
    if (ec) throw_step(ec, "listen");
}

void listener::start() {
    stopped_.store(false);
    running_.store(true);
    do_accept();
}

void listener::stop() {
    stopped_.store(true);
    running_.store(false);
    // Closed before returning, so the endpoint can be bound again at once; a pending accept ends with
    // "operation aborted".
    std::lock_guard lock(acceptor_mutex_);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void listener::do_accept() {
    auto self = shared_from_this();
    auto accept = [self] {
        std::lock_guard lock(self->acceptor_mutex_);
        if (!self->acceptor_.is_open() || self->stopped_.load()) return;
        self->acceptor_.async_accept(asio::make_strand(self->executor_),
                                     [self](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
                                         self->on_accept(ec, std::move(socket));
                                     });
    };
    if (accept_limiter_.unlimited()) {
        accept();
        return;
    }
    try {
        accept_limiter_.wait_on_exceed(executor_, self, [self, accept] {
            if (self->stopped_.load()) return;
            accept();
        });
    } catch (const std::exception&) {
        logger_->critical(
            "webserver::http::listener::do_accept(): rate_limiter exception. This is a bug. The rate_limiter does "
            "not work properly.");
        accept();
    }
}

void listener::on_accept(const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopped_.load()) return;
    if (ec) {
        logger_->error("async_accept() failed!\n  endpoint(): {}:{}\n  error_code(): {}:{}",
                       endpoint_.address().to_string(), endpoint_.port(), code_text(ec), ec.message());
        do_accept();
        return;
    }
    switch (mode_) {
        case listener_mode::plain: {
            auto session = std::make_shared<http::plain_session>(std::move(socket), boost::beast::flat_buffer(),
                                                                 handler_, logger_, limits_);
            session->set_upgrade_handler(plain_upgrade_);
            // Known before it runs: a close of every session from now on reaches this one too.
            if (new_session_) new_session_->on_new_session(session);
            session->run();
            break;
        }
        case listener_mode::detect_redirect:
        case listener_mode::detect_serve: {
            auto detect = std::make_shared<http::detect_session>(std::move(socket), tls_context_, logger_, handler_,
                                                                 plain_upgrade_, tls_upgrade_, new_session_, limits_,
                                                                 mode_ == listener_mode::detect_redirect);
            detect->run();
            break;
        }
        default: {
            logger_->error("Invalid listener mode!");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
    }
    do_accept();
}

}  // namespace lumo::web::server
