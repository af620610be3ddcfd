#pragma once

// The "session" area (the connected WebSocket clients: the caller's own record, the list in a tree's scope, and
// ending one of them with an audit record) and "util.islocal".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {
class command_registry;
}

namespace lumo::kivo::kivoshell3::session {

struct session_user {
    std::string username;
    std::string realm;
    iosdk::v2::guid guid{};
};

// One connected client. Times are 100-ns ticks since 1970 (0: none), written as milliseconds.
struct session_info {
    iosdk::v2::guid session_id{};
    std::optional<std::string> project_name;
    std::optional<session_user> user;
    std::int64_t session_start = 0;
    std::int64_t last_login = 0;
    boost::asio::ip::address ip_address = boost::asio::ip::address_v4::any();
    bool is_ip_trusted = false;
};
// Results use snake_case keys, audit data camelCase ones.
void to_json(lumo::json& j, const session_info& value);
void to_audit_json(lumo::json& j, const session_info& value);

struct terminate_parameter {
    iosdk::v2::guid session_id{};
};
lumo::serialization::read_status deserialize(const lumo::json& j, terminate_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

session_info make_session_info(const client_context& client);

}  // namespace lumo::kivo::kivoshell3::session

namespace lumo::kivo {

struct session_services {
    // Every registered client, in registration order.
    std::function<std::vector<std::shared_ptr<client_context>>()> clients;
    // Where "session.terminate" writes its audit record: the project's data store, or the server's for null.
    std::function<std::shared_ptr<records::record_sink>(api::project_services*)> audit;
    // The project's "local_addresses".
    std::function<std::vector<boost::asio::ip::address>(api::project_services&)> local_addresses;
};

void register_session_commands(command_registry& registry, session_services services);

}  // namespace lumo::kivo
