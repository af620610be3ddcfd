#pragma once

// The web front end: the request handler with the root of the provider tree, the running listeners and the
// registry of open HTTP sessions. The listener manager starts and stops listeners through it; at shutdown the
// application stops all listeners and then closes all sessions.

#include <lumo/kivo/http/listener.hpp>
#include <lumo/kivo/virtfs/request_handler.hpp>
#include <lumo/kivo/webserver/listener_info.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

using lumo::web::server::all_rate_limits;

class webserver {
public:
    // `executor` is the primary pool's: listeners and sessions run there. Relative TLS files resolve below
    // `executable_directory`, where "resources/webui" holds the web UI.
    webserver(boost::asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger,
              std::filesystem::path executable_directory);
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    std::shared_ptr<web::server::http::virtfs::node> root_provider() const { return root_; }
    // Makes `root` the root of the provider tree, adding the set-up's ".download" and ".upload" to it. Called
    // before the listeners start.
    void set_root(std::shared_ptr<web::server::http::virtfs::node> root);
    std::shared_ptr<web::server::http::virtfs::virtfs_request_handler> request_handler() const { return handler_; }

    // Creates, starts and registers a plain or TLS listener. Throws std::system_error when the socket cannot be
    // opened, bound or set to listen, or the certificate chain or private key cannot be loaded.
    void add_listener(const listener_info& info, std::shared_ptr<const all_rate_limits> limits);
    bool has_listener(const boost::asio::ip::address& address, std::uint16_t port) const;
    void stop_listener(const boost::asio::ip::address& address, std::uint16_t port);
    void stop_listeners();
    void close_sessions();
    // The endpoints the running listeners are bound to, in registration order.
    std::vector<boost::asio::ip::tcp::endpoint> listener_endpoints() const;

    // Where WebSocket upgrade requests go; without a handler they are refused (400).
    void set_upgrade_handlers(std::shared_ptr<web::server::http::upgrade_handler<web::server::http::tcp_socket>> plain,
                              std::shared_ptr<web::server::http::upgrade_handler<web::server::http::tls_stream>> tls);

    void register_session(std::shared_ptr<web::server::http::plain_session> session);
    void register_session(std::shared_ptr<web::server::http::tls_session> session);
    std::size_t session_count() const;

    class new_session_handler;

private:
    using session_entry =
        std::variant<std::weak_ptr<web::server::http::plain_session>, std::weak_ptr<web::server::http::tls_session>>;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<spdlog::logger> logger_;
    std::filesystem::path executable_directory_;
    std::shared_ptr<web::server::http::virtfs::virtfs_request_handler> handler_;
    std::shared_ptr<web::server::http::virtfs::node> root_;
    std::shared_ptr<web::server::http::upgrade_handler<web::server::http::tcp_socket>> plain_upgrade_;
    std::shared_ptr<web::server::http::upgrade_handler<web::server::http::tls_stream>> tls_upgrade_;
    mutable std::mutex listener_mutex_;
    std::vector<std::shared_ptr<web::server::listener>> listeners_;
    mutable std::mutex session_mutex_;
    std::vector<session_entry> sessions_;
    // Shared by every listener; detached when the server goes, since an accept may complete after that.
    std::shared_ptr<new_session_handler> session_handler_;
};

// The default cipher lists of TLS listeners. The TLS 1.2 list carries ECDSA suites too: the generated
// listener certificate has an EC key.
inline constexpr const char* default_tls_cipher_list =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256";
inline constexpr const char* default_tls_ciphersuites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

}  // namespace lumo::kivo
