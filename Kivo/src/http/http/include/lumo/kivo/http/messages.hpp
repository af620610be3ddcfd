#pragma once

// The request and response forms every session, the request handler and the provider tree share, and the
// interfaces between them.

#include <lumo/kivo/http/archive_bodies.hpp>
#include <lumo/kivo/http/file_bodies.hpp>
#include <lumo/kivo/http/provider_bodies.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <variant>

namespace lumo::web::server::http {

namespace beast_http = boost::beast::http;

using file_type = boost::beast::file;
using compressed_file_body = basic_compressed_file_body<file_type>;
using multipart_file_body = basic_multipart_file_body<file_type>;

template <class Body>
using request = beast_http::request<Body>;
template <class Body>
using response = beast_http::response<Body>;

using request_variant = std::variant<request<beast_http::empty_body>, request<beast_http::dynamic_body>,
                                     request<beast_http::string_body>, request<lumo::kivo::http::project_import_body>>;

using body_parser_variant = std::variant<beast_http::request_parser<beast_http::empty_body>,
                                         beast_http::request_parser<beast_http::dynamic_body>,
                                         beast_http::request_parser<beast_http::string_body>,
                                         beast_http::request_parser<lumo::kivo::http::project_import_body>>;

// The header parser's body type: empty, but a type of its own, so the parser can be converted into the
// empty-body parser of the body parser variant like into every other one.
struct header_body : beast_http::empty_body {};
using header_parser = beast_http::request_parser<header_body>;
using request_header = beast_http::request_header<>;
using response_header = beast_http::response_header<>;

using response_variant =
    std::variant<std::monostate, response<beast_http::empty_body>, response<beast_http::dynamic_body>,
                 response<beast_http::string_body>, response<beast_http::file_body>, response<compressed_file_body>,
                 response<multipart_file_body>, response<lumo::kivo::http::directory_archive_body>,
                 response<lumo::kivo::http::project_archive_body>, response<lumo::kivo::http::trend_csv_export_body>,
                 response<deflate_body_adapter<lumo::kivo::http::trend_csv_export_body>>>;

// The connection that carried a request.
struct connection_info {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    bool secure = false;
};
using transport_info = connection_info;

// A session's queue of responses; `push` queues one (alternative 0 queues nothing).
class work_queue {
public:
    class work {
    public:
        virtual ~work() = default;
        virtual void operator()() = 0;
    };

    virtual ~work_queue() = default;
    virtual void push(response_variant&& response) = 0;
};

// What a session hands every request that is not a WebSocket upgrade to.
class request_handler {
public:
    virtual ~request_handler() = default;
    // Chooses the parser for the body of the request whose header `parser` has read; fails by throwing a
    // system error.
    virtual boost::asio::awaitable<void> prepare_body(const request_header& header, header_parser& parser,
                                                      body_parser_variant& body) = 0;
    virtual boost::asio::awaitable<void> handle(request_variant&& request, connection_info info, work_queue& queue) = 0;
};

// Takes a WebSocket upgrade request over; returns 200 once it owns the stream, any other status refuses.
template <class Stream>
class upgrade_handler {
public:
    virtual ~upgrade_handler() = default;
    virtual unsigned handle(request<beast_http::empty_body>&& request, Stream& stream, bool client_verified) = 0;
};

// A response with an empty string body, the status and the request's version; an HTTP/1.1 response keeps
// the connection alive unless the request's Connection field lacks "keep-alive".
response<beast_http::string_body> make_response(beast_http::status status, const request_header& request);
response<beast_http::empty_body> make_empty_response(unsigned status, const request_header& request);
// The status in decimal as a "text/plain" body.
response<beast_http::string_body> make_error_response(unsigned status, const request_header& request);
// Keep-alive as the request asks: HTTP/1.1 and later keep it unless a Connection field lacks "keep-alive";
// earlier versions are left as they are.
template <class Body>
void apply_keep_alive(response<Body>& r, const request_header& request);

}  // namespace lumo::web::server::http

#include <lumo/kivo/http/impl/messages.ipp>
