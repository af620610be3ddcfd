#pragma once

// The request handler of the web server: it routes every request that is not a WebSocket upgrade through
// the virtual file tree and queues the response the tree produced (or a minimal one for its status).

#include <lumo/kivo/virtfs/node.hpp>

#include <memory>
#include <mutex>

namespace lumo::web::server::http::virtfs {

// The most a request body may hold when no provider claims it.
inline constexpr std::uint64_t unclaimed_body_limit = 1048576;

class virtfs_request_handler final : public request_handler,
                                     public std::enable_shared_from_this<virtfs_request_handler> {
public:
    void set_root(std::shared_ptr<node> root);
    std::shared_ptr<node> root() const;

    boost::asio::awaitable<void> prepare_body(const request_header& header, header_parser& parser,
                                              body_parser_variant& body) override;
    boost::asio::awaitable<void> handle(request_variant&& request, connection_info info, work_queue& queue) override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<node> root_;
};

}  // namespace lumo::web::server::http::virtfs
