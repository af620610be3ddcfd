#include <lumo/kivo/virtfs/node.hpp>
#include <lumo/kivo/virtfs/request_handler.hpp>

namespace lumo::web::server::http::virtfs {

void node::add_child(std::shared_ptr<node> child) {
    if (!child) return;
    std::lock_guard lock(mutex_);
    children_.insert_or_assign(child->name(), std::move(child));
}

void node::remove_child(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto it = children_.find(std::string(name)); it != children_.end()) children_.erase(it);
}

std::shared_ptr<node> node::find_child(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = children_.find(std::string(name));
    return it == children_.end() ? nullptr : it->second;
}

std::shared_ptr<node> node::child_for(const url_path& path) const {
    if (path.empty()) return nullptr;
    return find_child(path.segments().front());
}

boost::asio::awaitable<bool> node::prepare(const url_path& path, const request_header& header, header_parser& parser,
                                           body_parser_variant& body) {
    auto child = child_for(path);
    if (!child) co_return false;
    co_return co_await child->prepare(join_segments(path, 1, all), header, parser, body);
}

bool node::route(const url_path& path, const request_header& header, response_header& response) {
    auto child = child_for(path);
    if (!child) return false;
    return child->route(join_segments(path, 1, all), header, response);
}

boost::asio::awaitable<unsigned> node::handle(const url_path& path, request_variant& request,
                                              const transport_info& transport, response_variant& response) {
    if (path.empty()) co_return 403u;
    auto child = child_for(path);
    if (!child) co_return 404u;
    co_return co_await child->handle(join_segments(path, 1, all), request, transport, response);
}

std::shared_ptr<node> make_node(std::string name) { return std::make_shared<node>(std::move(name)); }

response_header* header_of(response_variant& response) noexcept {
    return std::visit(
        [](auto& message) -> response_header* {
            if constexpr (std::is_same_v<std::decay_t<decltype(message)>, std::monostate>)
                return nullptr;
            else
                return &message.base();
        },
        response);
}

// ---------------------------------------------------------------------------------------------------
// virtfs_request_handler

void virtfs_request_handler::set_root(std::shared_ptr<node> root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
}

std::shared_ptr<node> virtfs_request_handler::root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

boost::asio::awaitable<void> virtfs_request_handler::prepare_body(const request_header& header, header_parser& parser,
                                                                  body_parser_variant& body) {
    auto root = this->root();
    if (!root) {
        install_body_parser<1>(parser, body, 0);
        co_return;
    }
    const parsed_target target = parse_target(header.target());
    if (co_await root->prepare(target.path, header, parser, body)) co_return;
    install_body_parser<1>(parser, body, unclaimed_body_limit);
}

namespace {

const request_header& header_of(const request_variant& request) {
    return std::visit([](const auto& message) -> const request_header& { return message.base(); }, request);
}

}  // namespace

boost::asio::awaitable<void> virtfs_request_handler::handle(request_variant&& request, connection_info info,
                                                            work_queue& queue) {
    auto root = this->root();
    const request_header header = header_of(request);
    if (!root) {
        queue.push(make_error_response(404, header));
        co_return;
    }
    const parsed_target target = parse_target(header.target());
    if (header.method() == beast_http::verb::options) {
        auto response = make_empty_response(204, header);
        root->route(target.path, header, response.base());
        queue.push(std::move(response));
        co_return;
    }
    response_variant response;
    const unsigned status = co_await root->handle(target.path, request, info, response);
    // Status-only answers pass the header pass too, so that a 404 below a project carries its security headers.
    if (response.index() == 0) {
        if (status < 400)
            response = make_empty_response(status, header);
        else
            response = make_error_response(status, header);
    }
    root->route(target.path, header, *virtfs::header_of(response));
    queue.push(std::move(response));
}

}  // namespace lumo::web::server::http::virtfs
