#pragma once

// The server's current log file for any logged-in user, at "/.system/server.log": every download is audited,
// conditional and byte-range requests work as for static files, and pages of another origin may fetch it with an
// "Authorization" field.

#include <lumo/kivo/http_auth/http_auth.hpp>
#include <lumo/kivo/http_providers/client_endpoint.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/virtfs/fs_node.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class logfile_provider : public web::server::http::virtfs::node_impl<logfile_provider> {
public:
    static constexpr std::size_t body_index = 0;  // no request body

    struct environment {
        http_auth_scope scope;
        // The resolved log file; none when no log file is configured.
        std::optional<std::filesystem::path> log_file;
        // The configured reverse proxies, read per request.
        std::function<std::vector<boost::asio::ip::address>()> reverse_proxies;
        // The server's audit trail; null writes nothing.
        std::shared_ptr<records::record_sink> audit;
        // Flushed before the file is read, so that the lines logged so far are in it.
        std::shared_ptr<spdlog::logger> logger;
    };

    logfile_provider(std::string name, environment env);

    bool route(const web::server::http::url_path& path, const web::server::http::request_header& request,
               web::server::http::response_header& response) override;

    boost::asio::awaitable<unsigned> on_request(const web::server::http::url_path& path,
                                                web::server::http::request<boost::beast::http::empty_body>& request,
                                                const web::server::http::transport_info& transport,
                                                web::server::http::response_variant& response);

private:
    const environment env_;
    const std::shared_ptr<web::server::http::virtfs::fs_node> file_;  // null without a log file
};

}  // namespace lumo::kivo
