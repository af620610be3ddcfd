#include <lumo/kivo/websocket/client_notifications.hpp>

#include <utility>

#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo {

std::string notification_frame(client_notification_type type, client_notification_origin source, lumo::json detail) {
    lumo::json data = lumo::json::object();
    data["type"] = std::string(lumo::serialization::enum_to_string(type));
    data["source"] = std::string(lumo::serialization::enum_to_string(source));
    data["detail"] = std::move(detail);
    lumo::json frame = lumo::json::object();
    frame["cmd"] = "kivo.event";
    frame["data"] = std::move(data);
    return frame.dump(-1, ' ', false, lumo::json::error_handler_t::replace);
}

void send_notification(client_context& client, client_notification_type type, client_notification_origin source,
                       lumo::json detail) {
    client.get_connection().send(notification_frame(type, source, std::move(detail)));
}

void notify_capacity_state(client_context& client, std::string_view state) {
    send_notification(client, client_notification_type::project_data_store_capacity_state,
                      client_notification_origin::internal, std::string(state));
}

}  // namespace lumo::kivo
