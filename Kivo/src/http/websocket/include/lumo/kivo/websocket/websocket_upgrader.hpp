#pragma once

// Turns WebSocket upgrade requests into running clients. A request for the server root becomes a client of
// the server's API manager; a path of one segment names a loaded project and becomes a client bound to it.
// Any other path, and the name of a project that is not loaded, is refused with 400 before anything is created.
//
// An admitted connection leaves the HTTP session for a WebSocket session that completes the handshake
// (subprotocol "lumotec-kivo", no compression), hands every text message to the client context and writes
// whatever the context's connection queues. A binary message ends the client without a close frame; a
// message over 16 MiB is failed by the WebSocket layer with close code 1009.

#include <lumo/kivo/http/messages.hpp>
#include <lumo/kivo/http/session.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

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

class websocket_upgrader final : public web::server::http::upgrade_handler<web::server::http::tcp_socket>,
                                 public web::server::http::upgrade_handler<web::server::http::tls_stream> {
public:
    // Called once for every admitted client, before its handshake completes.
    using client_added = std::function<void(const std::shared_ptr<client_context>&)>;
    // The loaded project of that exact name, or none.
    using project_lookup = std::function<std::shared_ptr<client_project>(std::string_view name)>;

    websocket_upgrader(std::shared_ptr<client_message_receiver> server_api, std::shared_ptr<spdlog::logger> logger,
                       client_added on_client = {}, project_lookup find_project = {});

    unsigned handle(web::server::http::request<boost::beast::http::empty_body>&& request,
                    web::server::http::tcp_socket& stream, bool client_verified) override;
    unsigned handle(web::server::http::request<boost::beast::http::empty_body>&& request,
                    web::server::http::tls_stream& stream, bool client_verified) override;

    // Ends every running session (server shutdown): their connections are closed, so no read or write keeps
    // the worker pool busy.
    void close_sessions();

    // A running session as the upgrader sees it.
    class session_handle {
    public:
        virtual ~session_handle() = default;
        // May be called from any thread; the session ends on its own executor.
        virtual void close() = 0;
    };

private:
    void add_session(const std::shared_ptr<session_handle>& session);

    // The context for the request's path, or none when the path names nothing the server serves.
    std::shared_ptr<client_context> make_client_context(const web::server::http::request_header& request) const;

    std::shared_ptr<client_message_receiver> server_api_;
    std::shared_ptr<spdlog::logger> logger_;
    client_added on_client_;
    project_lookup find_project_;
    std::mutex sessions_mutex_;
    std::vector<std::weak_ptr<session_handle>> sessions_;
};

}  // namespace lumo::kivo
