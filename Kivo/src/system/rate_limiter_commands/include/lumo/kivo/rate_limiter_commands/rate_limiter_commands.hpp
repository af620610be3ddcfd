#pragma once

// The "rate_limiter" command area of the server's tree: the four request-rate limits of the web server as the
// server configuration holds them. A change rewrites "kivo.json" and takes effect at the next start; until then
// both commands answer "dirty" true.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

class command_registry;

namespace kivoshell3::rate_limiter {

// The parameter of "rate_limiter.set": absent leaves a limit, null removes it, an object sets it.
struct modify_rate_limits {
    std::optional<std::optional<lumo::utils::rate_limiter_config>> listener;
    std::optional<std::optional<lumo::utils::rate_limiter_config>> http_requests;
    std::optional<std::optional<lumo::utils::rate_limiter_config>> ws;
    std::optional<std::optional<lumo::utils::rate_limiter_config>> ws_authenticated;
};
// Limits need "max_rate" above 0 and "interval" above 0: a zero rate would hold every event back for good, and
// a window of no length admits everything while it claims a limit.
lumo::serialization::read_status deserialize(const lumo::json& j, modify_rate_limits& target,
                                             lumo::serialization::deserialization_context& ctx);

struct verbose_dirty_rate_limits {
    dirty_rate_limits limits;
    bool dirty = false;
};
void to_json(lumo::json& j, const verbose_dirty_rate_limits& value);

// The audit form of the limits: camelCase keys, no "dirty".
lumo::json audit_json(const dirty_rate_limits& limits);

}  // namespace kivoshell3::rate_limiter

// The server configuration and its mutex (the application's), and where audit records go.
struct rate_limiter_services {
    std::mutex* config_mutex = nullptr;
    system_config* config = nullptr;
    std::function<std::shared_ptr<records::record_sink>()> audit;
};

void register_rate_limiter_commands(command_registry& registry, rate_limiter_services services);

}  // namespace lumo::kivo
