#pragma once

// Event notifications the server sends on its own initiative: one "kivo.event" frame each, queued on the
// client's connection like any other message, so they keep their order relative to the answers.

#include <cstdint>
#include <string>
#include <string_view>

#include <lumo/utils/serialization/describe.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

class client_context;

enum class client_notification_type : std::int32_t {
    unknown = 0,
    project_load = 1,
    project_unload = 2,
    project_data_store_capacity_state = 3,
    session_refresh_request = 4,
};

enum class client_notification_origin : std::int32_t { internal = 0, user = 1 };

constexpr auto serialization_names(lumo::serialization::type_tag<client_notification_type>) noexcept {
    using lumo::serialization::value_name;
    return lumo::serialization::enum_names(
        value_name(client_notification_type::unknown, "unknown"),
        value_name(client_notification_type::project_load, "project_load"),
        value_name(client_notification_type::project_unload, "project_unload"),
        value_name(client_notification_type::project_data_store_capacity_state, "project_data_store_capacity_state"),
        value_name(client_notification_type::session_refresh_request, "session_refresh_request"));
}

constexpr auto serialization_names(lumo::serialization::type_tag<client_notification_origin>) noexcept {
    using lumo::serialization::value_name;
    return lumo::serialization::enum_names(value_name(client_notification_origin::internal, "internal"),
                                           value_name(client_notification_origin::user, "user"));
}

// The frame text of a notification; throws the serialization error "invalid enum value" for a kind or
// origin without a name (nothing is queued then).
std::string notification_frame(client_notification_type type, client_notification_origin source, lumo::json detail);

// Queues the frame on the client's connection (discarded when the client is closed).
void send_notification(client_context& client, client_notification_type type, client_notification_origin source,
                       lumo::json detail);

// The capacity state of a project's data store ("unset", "normal", "warning", "limit") for a new client of
// that project; the project side calls it once the client is registered.
void notify_capacity_state(client_context& client, std::string_view state);

}  // namespace lumo::kivo
