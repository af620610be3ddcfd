#pragma once

// The virtual file tree: named nodes that route a request path segment by segment. A plain node only
// forwards to the child named by the first segment; providers override the forwarding and answer.

#include <lumo/kivo/http/messages.hpp>
#include <lumo/kivo/http/target.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumo::web::server::http::virtfs {

class node : public std::enable_shared_from_this<node> {
public:
    explicit node(std::string name) : name_(std::move(name)) {}
    virtual ~node() = default;
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Files `child` under its own name; a child of the same name is replaced.
    void add_child(std::shared_ptr<node> child);
    // Erases the child of exactly that name, if any.
    void remove_child(std::string_view name);
    std::shared_ptr<node> find_child(std::string_view name) const;

    // After the header: true when a node on the path has put the body parser it needs into `body`.
    virtual boost::asio::awaitable<bool> prepare(const url_path& path, const request_header& header,
                                                 header_parser& parser, body_parser_variant& body);
    // Lets the node that owns the path add header fields to a response; true when some node took charge.
    virtual bool route(const url_path& path, const request_header& header, response_header& response);
    // Produces the response, or leaves `response` empty and only returns a status.
    virtual boost::asio::awaitable<unsigned> handle(const url_path& path, request_variant& request,
                                                    const transport_info& transport, response_variant& response);

protected:
    // The child named by the first segment of `path`, or null.
    std::shared_ptr<node> child_for(const url_path& path) const;

private:
    const std::string name_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<node>> children_;
};

std::shared_ptr<node> make_node(std::string name);

// The response header of whatever response the variant holds; null for alternative 0.
response_header* header_of(response_variant& response) noexcept;

// Puts a parser for `Body` into `body`, converted from the header parser, with `limit`; a declared length
// above the limit fails with the body-limit error (thrown as a system error), because the parser checks a
// declared length only while it reads the header.
template <std::size_t Index>
void install_body_parser(header_parser& parser, body_parser_variant& body, std::uint64_t limit) {
    const auto declared = parser.content_length();
    if (declared && *declared > limit)
        throw boost::system::system_error(boost::beast::http::error::body_limit, "body limit exceeded");
    auto& installed = body.template emplace<Index>(std::move(parser));
    installed.body_limit(limit);
}

// The base through which a provider plugs in. `Provider` declares `static constexpr std::size_t body_index`
// (the alternative of the body parser variant it wants read for requests addressed to itself), optionally
// `static constexpr std::uint64_t body_limit`, and one `on_request(const url_path&, request<B>&, const
// transport_info&, response_variant&)` coroutine returning a status for each body type it takes; a request
// of any other body type is answered 500.
template <class Provider>
class node_impl : public node {
public:
    using node::node;

    boost::asio::awaitable<bool> prepare(const url_path& path, const request_header& header, header_parser& parser,
                                         body_parser_variant& body) override {
        if (co_await node::prepare(path, header, parser, body)) co_return true;
        constexpr std::size_t index = Provider::body_index;
        std::uint64_t limit = 0;
        if constexpr (index == 2) limit = 1048576;
        if constexpr (requires { Provider::body_limit; }) limit = Provider::body_limit;
        install_body_parser<index>(parser, body, limit);
        co_return true;
    }

    boost::asio::awaitable<unsigned> handle(const url_path& path, request_variant& request,
                                            const transport_info& transport, response_variant& response) override {
        if (!path.empty()) {
            if (auto child = find_child(path.segments().front()))
                co_return co_await child->handle(join_segments(path, 1, all), request, transport, response);
        }
        auto& self = static_cast<Provider&>(*this);
        switch (request.index()) {
            case 0:
                co_return co_await dispatch(self, path, std::get<0>(request), transport, response);
            case 1:
                co_return co_await dispatch(self, path, std::get<1>(request), transport, response);
            case 2:
                co_return co_await dispatch(self, path, std::get<2>(request), transport, response);
            default:
                co_return co_await dispatch(self, path, std::get<3>(request), transport, response);
        }
    }

private:
    template <class Request>
    static boost::asio::awaitable<unsigned> dispatch(Provider& self, const url_path& path, Request& request,
                                                     const transport_info& transport, response_variant& response) {
        if constexpr (requires { self.on_request(path, request, transport, response); })
            co_return co_await self.on_request(path, request, transport, response);
        else
            co_return 500u;
    }
};

}  // namespace lumo::web::server::http::virtfs
