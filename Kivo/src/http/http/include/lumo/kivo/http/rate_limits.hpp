#pragma once

// The rate limits of the web front end, fixed for the life of one application object: accepting
// connections on a listener, reading HTTP requests, reading WebSocket messages, and reading the
// messages of logged-in WebSocket clients. An absent limit means no limit.

#include <optional>

#include <lumo/kivo/server_config/rate_limiter_config.hpp>

namespace lumo::web::server {

struct all_rate_limits {
    std::optional<lumo::utils::rate_limiter_config> listener;
    std::optional<lumo::utils::rate_limiter_config> http_requests;
    std::optional<lumo::utils::rate_limiter_config> ws;
    std::optional<lumo::utils::rate_limiter_config> ws_authenticated;

    friend bool operator==(const all_rate_limits&, const all_rate_limits&) = default;
};

}  // namespace lumo::web::server
