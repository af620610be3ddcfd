#pragma once

// Turns WebSocket upgrade requests into running clients. A request for the server root becomes a client of
// the server's API manager; any other path, normalised and without its leading slash, names a loaded project
// and becomes a client bound to it, which first receives the capacity state of the project's data store. A
// path that names no loaded project is refused with 400 before anything is created. The client's address is
// the one trusted reverse proxies forwarded; a project client is trusted when that address lies in one of the
// project's trusted networks.
//
// An admitted connection leaves the HTTP session for a WebSocket session that completes the handshake
// (subprotocol "lumotec-kivo", no compression), reads one message at a time under the client's rate limit
// and hands it to the client context, and writes whatever the context's connection queues. A client that
// is silent for the idle period is pinged and dropped when nothing at all arrives in the next period; a
// client whose read the server itself has parked (its outgoing queue is full) is not dropped for that. A
// binary message ends the client without a close frame; a message over 16 MiB is failed by the WebSocket
// layer with close code 1009.

#include <lumo/kivo/http/messages.hpp>
#include <lumo/kivo/http/session.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/session_interfaces.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

inline constexpr const char* websocket_subprotocol = "lumotec-kivo";

struct websocket_session_options {
    // Ping after this much silence, drop after as much again without any frame.
    std::chrono::milliseconds idle_period = std::chrono::seconds(15);
};

class websocket_upgrader final : public web::server::http::upgrade_handler<web::server::http::tcp_socket>,
                                 public web::server::http::upgrade_handler<web::server::http::tls_stream> {
public:
    // Called once for every admitted client, before its handshake completes (the application registers it).
    using client_added = std::function<void(const std::shared_ptr<client_context>&)>;
    // The loaded project of that exact name, or none.
    using project_lookup = std::function<std::shared_ptr<client_project>(std::string_view name)>;

    using options = websocket_session_options;

    websocket_upgrader(std::shared_ptr<client_message_receiver> server_api, std::shared_ptr<spdlog::logger> logger,
                       client_added on_client = {}, project_lookup find_project = {},
                       std::shared_ptr<const client_environment> environment = {}, options settings = options());

    unsigned handle(web::server::http::request<boost::beast::http::empty_body>&& request,
                    web::server::http::tcp_socket& stream, bool client_verified) override;
    unsigned handle(web::server::http::request<boost::beast::http::empty_body>&& request,
                    web::server::http::tls_stream& stream, bool client_verified) override;

    // Ends every running session (server shutdown): their connections are closed, so no read or write keeps
    // the worker pool busy.
    void close_sessions();

    using session_handle = web::server::ws::session_base_interface;

private:
    void add_session(const std::shared_ptr<session_handle>& session);

    // The context for the request's path, or none when the path names nothing the server serves.
    std::shared_ptr<client_context> make_client_context(const web::server::http::request_header& request,
                                                        const boost::asio::ip::tcp::endpoint& remote) const;

    template <class Stream>
    unsigned take_over(web::server::http::request<boost::beast::http::empty_body>&& request, Stream& stream,
                       boost::asio::ip::tcp::socket& socket);

    std::shared_ptr<client_message_receiver> server_api_;
    std::shared_ptr<spdlog::logger> logger_;
    client_added on_client_;
    project_lookup find_project_;
    std::shared_ptr<const client_environment> environment_;
    options options_;
    std::mutex sessions_mutex_;
    std::vector<std::weak_ptr<session_handle>> sessions_;
};

}  // namespace lumo::kivo
