#pragma once

// TLS detection on a listener that speaks both: the first bytes decide whether a connection becomes a TLS
// session or a plain one, or is answered with a redirect to HTTPS.

#include <lumo/kivo/http/listener.hpp>

#include <boost/beast/core/tcp_stream.hpp>

namespace lumo::web::server::http {

// How long a connection may take to show whether it speaks TLS.
inline constexpr std::chrono::seconds detection_deadline{15};

class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    detect_session(tcp_socket&& socket, std::shared_ptr<boost::asio::ssl::context> context,
                   std::shared_ptr<spdlog::logger> logger, std::shared_ptr<request_handler> handler,
                   std::shared_ptr<upgrade_handler<tcp_socket>> plain_upgrade,
                   std::shared_ptr<upgrade_handler<tls_stream>> tls_upgrade,
                   std::shared_ptr<new_session_handler> new_session, std::shared_ptr<const all_rate_limits> limits,
                   bool redirect);

    void run();

private:
    void on_detect(const boost::system::error_code& ec, bool is_tls);

    tcp_socket socket_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<request_handler> handler_;
    std::shared_ptr<upgrade_handler<tcp_socket>> plain_upgrade_;
    std::shared_ptr<upgrade_handler<tls_stream>> tls_upgrade_;
    std::shared_ptr<new_session_handler> new_session_;
    std::shared_ptr<const all_rate_limits> limits_;
    bool redirect_;
    boost::asio::steady_timer deadline_;
    bool timed_out_ = false;
};

// Reads the one plain request on a TLS port and answers it with 307 to the same host and target under
// "https://", then closes the connection.
class tls_session_forwarder : public std::enable_shared_from_this<tls_session_forwarder> {
public:
    tls_session_forwarder(tcp_socket&& socket, boost::beast::flat_buffer buffer,
                          std::shared_ptr<spdlog::logger> logger);
    void start();

private:
    boost::asio::awaitable<void> redirect();
    void on_done(std::exception_ptr e);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<spdlog::logger> logger_;
    boost::beast::flat_buffer buffer_;
    boost::beast::tcp_stream stream_;
    beast_http::request_parser<beast_http::empty_body> parser_;
};

}  // namespace lumo::web::server::http
