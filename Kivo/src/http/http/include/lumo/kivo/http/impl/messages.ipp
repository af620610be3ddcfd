#pragma once

#include <boost/beast/http/rfc7230.hpp>

namespace lumo::web::server::http {

namespace detail {
inline bool keep_alive_wanted(const request_header& request) {
    const auto it = request.find(beast_http::field::connection);
    if (it == request.end()) return true;
    return beast_http::token_list(it->value()).exists("keep-alive");
}
}  // namespace detail

template <class Body>
void apply_keep_alive(response<Body>& r, const request_header& request) {
    if (request.version() >= 11) r.keep_alive(detail::keep_alive_wanted(request));
}

}  // namespace lumo::web::server::http
