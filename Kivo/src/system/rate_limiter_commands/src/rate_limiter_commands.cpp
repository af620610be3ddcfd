#include <lumo/kivo/rate_limiter_commands/rate_limiter_commands.hpp>

#include <chrono>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo::kivoshell3::rate_limiter {

namespace s = lumo::serialization;
using limit = lumo::utils::rate_limiter_config;

namespace {

s::read_status read_limit(const lumo::json& j, limit& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    const auto member = [&](const char* key, auto& value, auto&& check) -> s::read_status {
        const auto it = j.find(key);
        if (it == j.end()) {
            ctx.push_member_error(s::error_reason::missing_struct_member, key, typeid(value), {}, {}, nullptr);
            return {s::error_reason::missing_struct_member, {}};
        }
        s::read_status status;
        if constexpr (std::is_unsigned_v<std::remove_reference_t<decltype(value)>>) {
            if (!it->is_number_unsigned())
                status = s::read_status::invalid_type(s::expected_names::unsigned_integer);
            else
                value = it->template get<std::uint64_t>();
        } else {
            if (!it->is_number_integer())
                status = s::read_status::invalid_type(s::expected_names::integer);
            else if (it->is_number_unsigned() &&
                     it->template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                status = {s::error_reason::value_out_of_range, {}};
            else
                value = it->template get<std::int64_t>();
        }
        if (status && !check(value)) status = {s::error_reason::invalid_value, {}};
        if (!status)
            ctx.push_member_error(status.reason, key, typeid(value), status.expected, it->type_name(), nullptr);
        return status;
    };
    std::int64_t interval = 0;
    auto status = member("max_rate", target.max_rate, [](std::uint64_t v) { return v > 0; });
    if (status) status = member("interval", interval, [](std::int64_t v) { return v > 0; });
    if (status) target.interval = std::chrono::milliseconds(interval);
    return status;
}

void write_limit(lumo::json& j, const std::optional<limit>& value, bool camel) {
    if (!value) {
        j = nullptr;
        return;
    }
    j = {{camel ? "maxRate" : "max_rate", value->max_rate}, {"interval", value->interval.count()}};
}

}  // namespace

s::read_status deserialize(const lumo::json& j, modify_rate_limits& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    target = {};
    const auto member = [&](const char* key, std::optional<std::optional<limit>>& slot) -> s::read_status {
        const auto it = j.find(key);
        if (it == j.end()) return {};
        if (it->is_null()) {
            slot.emplace();
            return {};
        }
        limit value;
        const auto status = read_limit(*it, value, ctx);
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(limit), status.expected, it->type_name(), nullptr);
            return status;
        }
        slot.emplace(value);
        return {};
    };
    auto status = member("listener", target.listener);
    if (status) status = member("http_requests", target.http_requests);
    if (status) status = member("ws", target.ws);
    if (status) status = member("ws_authenticated", target.ws_authenticated);
    return status ? status : s::read_status{status.reason, s::expected_names::object};
}

void to_json(lumo::json& j, const verbose_dirty_rate_limits& value) {
    j = lumo::json::object();
    j["dirty"] = value.dirty;
    write_limit(j["http_requests"], value.limits.http_requests, false);
    write_limit(j["listener"], value.limits.listener, false);
    write_limit(j["ws"], value.limits.ws, false);
    write_limit(j["ws_authenticated"], value.limits.ws_authenticated, false);
}

lumo::json audit_json(const dirty_rate_limits& limits) {
    lumo::json j = lumo::json::object();
    write_limit(j["httpRequests"], limits.http_requests, true);
    write_limit(j["listener"], limits.listener, true);
    write_limit(j["ws"], limits.ws, true);
    write_limit(j["wsAuthenticated"], limits.ws_authenticated, true);
    return j;
}

}  // namespace lumo::kivo::kivoshell3::rate_limiter

namespace lumo::kivo {

namespace rate_limiter_detail {

using namespace kivoshell3::rate_limiter;

struct state {
    rate_limiter_services services;
    // A change waits for the next start; the flag lives as long as this server's command registry.
    std::atomic<bool> dirty{false};
};

struct get_handler {
    std::shared_ptr<state> s;
    using parameter_type = api::no_param_t;
    using result_type = verbose_dirty_rate_limits;
    void operator()(const api::request_context&, api::no_param_t&&, verbose_dirty_rate_limits& result,
                    std::error_code&) const {
        std::lock_guard lock(*s->services.config_mutex);
        result.limits = s->services.config->rate_limits;
        result.dirty = s->dirty.load();
    }
};

struct set_handler {
    std::shared_ptr<state> s;
    using parameter_type = modify_rate_limits;
    using result_type = verbose_dirty_rate_limits;
    void operator()(const api::request_context& request, modify_rate_limits&& p, verbose_dirty_rate_limits& result,
                    std::error_code&) const {
        std::lock_guard lock(*s->services.config_mutex);
        auto& limits = s->services.config->rate_limits;
        const dirty_rate_limits old = limits;
        bool changed = false;
        const auto apply = [&](std::optional<limit>& current, const std::optional<std::optional<limit>>& given) {
            if (!given) return;
            if (current != *given) changed = true;
            current = *given;
        };
        apply(limits.listener, p.listener);
        apply(limits.http_requests, p.http_requests);
        apply(limits.ws, p.ws);
        apply(limits.ws_authenticated, p.ws_authenticated);
        if (changed) s->dirty = true;
        result.limits = limits;
        result.dirty = s->dirty.load();
        if (const auto sink = s->services.audit ? s->services.audit() : nullptr) {
            records::caller_identity caller;
            if (request.client) {
                const auto user = request.client->get_user();
                if (user.is_authenticated()) caller.user = "$<" + user.realm + ">:" + user.username;
                caller.trusted = request.client->is_trusted();
            }
            records::create_log_record(
                sink, records::severity::info, "kivo", "rateLimitModify", request.client ? &caller : nullptr,
                {{"newObject", audit_json(limits)}, {"oldObject", audit_json(old)}, {"version", 0u}});
        }
        // Written beside the target and renamed over it, so a failed save leaves the file as it was.
        if (!s->services.config->config_file.empty())
            save_system_config(*s->services.config, s->services.config->config_file);
    }
};

}  // namespace rate_limiter_detail

void register_rate_limiter_commands(command_registry& registry, rate_limiter_services services) {
    using namespace rate_limiter_detail;
    auto shared = std::make_shared<state>();
    shared->services = std::move(services);
    registry.add_server_command("rate_limiter.get", [shared](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), get_handler{shared}, entry.flags);
    });
    registry.add_server_command("rate_limiter.set", [shared](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), set_handler{shared}, entry.flags);
    });
}

}  // namespace lumo::kivo
