#pragma once

// The root of the provider tree: the server's fixed HTTP surface ("api" with "v1", the web UI under ".webui",
// the log file under ".system") and the web files of every loaded project under its name.

#include <lumo/kivo/http_providers/project_web_files.hpp>
#include <lumo/kivo/virtfs/fs_node.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// The entry of the server-level endpoints ("api"): it only forwards to the child named by the next segment.
class rest_provider : public web::server::http::virtfs::node {
public:
    using node::node;
};

class kivo_http_root_provider : public web::server::http::virtfs::node {
public:
    // Builds the node that ".system" holds as "server.log"; called again by `add_provider`.
    using log_provider_factory = std::function<std::shared_ptr<web::server::http::virtfs::node>()>;

    kivo_http_root_provider(std::filesystem::path webui_directory, web::server::http::content_policy policy,
                            std::shared_ptr<spdlog::logger> logger, log_provider_factory log_provider);

    // Replaces ".system" with a fresh one holding a new log file provider (after the log settings changed).
    void add_provider();
    // Where the web files of loaded projects come from; without a lookup no project is served.
    void set_project_sites(std::shared_ptr<const project_site_lookup> sites);

    boost::asio::awaitable<bool> prepare(const web::server::http::url_path& path,
                                         const web::server::http::request_header& header,
                                         web::server::http::header_parser& parser,
                                         web::server::http::body_parser_variant& body) override;
    bool route(const web::server::http::url_path& path, const web::server::http::request_header& header,
               web::server::http::response_header& response) override;
    boost::asio::awaitable<unsigned> handle(const web::server::http::url_path& path,
                                            web::server::http::request_variant& request,
                                            const web::server::http::transport_info& transport,
                                            web::server::http::response_variant& response) override;

private:
    struct cached_site {
        std::weak_ptr<const project_site> site;
        std::shared_ptr<web::server::http::virtfs::node> node;
    };

    // A fixed child of that name, else the web files of the loaded project of that name, else null.
    std::shared_ptr<web::server::http::virtfs::node> entry_for(const web::server::http::url_path& path);

    const std::shared_ptr<spdlog::logger> logger_;
    const web::server::http::content_policy policy_;
    const log_provider_factory log_provider_;
    mutable std::mutex sites_mutex_;
    std::shared_ptr<const project_site_lookup> sites_;
    std::unordered_map<std::string, cached_site> site_nodes_;
};

}  // namespace lumo::kivo
