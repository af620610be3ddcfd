#include <lumo/kivo/admin_commands/session_commands.hpp>

#include <typeinfo>
#include <utility>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/api_errors/session_error.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>

namespace lumo::kivo::kivoshell3::session {

namespace s = lumo::serialization;
namespace v2 = lumo::iosdk::v2;

namespace {

std::string guid_text(const v2::guid& guid) {
    const auto text = guid.str();
    return std::string(text.c_str(), text.size());
}

// 100-ns ticks to whole milliseconds, the remainder dropped.
std::int64_t milliseconds(std::int64_t ticks) { return ticks / 10000; }

// An IPv4 endpoint gives its IPv4 address, any other the IPv6 address with its scope id; mapped IPv4 addresses
// stay IPv6.
boost::asio::ip::address address_of(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return address;
    return address.to_v6();
}

void write(lumo::json& j, const session_info& value, bool audit) {
    const auto key = [audit](const char* snake, const char* camel) { return audit ? camel : snake; };
    j[key("ip_address", "ipAddress")] = value.ip_address.to_string();
    j[key("is_ip_trusted", "isIpTrusted")] = value.is_ip_trusted;
    j[key("last_login", "lastLogin")] = milliseconds(value.last_login);
    j[key("project_name", "projectName")] = value.project_name ? lumo::json(*value.project_name) : lumo::json();
    j[key("session_id", "sessionId")] = guid_text(value.session_id);
    j[key("session_start", "sessionStart")] = milliseconds(value.session_start);
    if (value.user)
        j["user"] = {
            {"guid", guid_text(value.user->guid)}, {"realm", value.user->realm}, {"username", value.user->username}};
    else
        j["user"] = nullptr;
}

std::shared_ptr<api::project_services> bound_project(const client_context& client) {
    return std::dynamic_pointer_cast<api::project_services>(client.project());
}

}  // namespace

void to_json(lumo::json& j, const session_info& value) {
    j = lumo::json::object();
    write(j, value, false);
}

void to_audit_json(lumo::json& j, const session_info& value) { write(j, value, true); }

s::read_status deserialize(const lumo::json& j, terminate_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    const auto it = j.find("session_id");
    if (it == j.end()) {
        ctx.push_member_error(s::error_reason::missing_struct_member, "session_id", typeid(v2::guid), {}, {}, nullptr);
        return {s::error_reason::missing_struct_member, {}};
    }
    s::read_status status;
    if (!it->is_string()) {
        status = {s::error_reason::invalid_type, {}};
    } else {
        const auto& text = it->get_ref<const std::string&>();
        target.session_id = v2::guid::from_string(v2::utility::string_view(text.data(), text.size()));
        // The parser answers the all-ones id for text it cannot read, so that id is refused as well.
        if (target.session_id.is_invalid()) status = s::read_status::invalid_value();
    }
    if (!status) ctx.push_member_error(status.reason, "session_id", typeid(v2::guid), {}, it->type_name(), nullptr);
    return status;
}

session_info make_session_info(const client_context& client) {
    session_info info;
    const auto& connection = client.get_connection();
    info.session_id = connection.client_id();
    info.ip_address = address_of(connection.remote_endpoint());
    info.session_start = connection.created();
    const auto project = bound_project(client);
    if (project && !project->name().empty()) info.project_name = project->name();
    const auto user = client.get_user();
    if (!user.username.empty() || !user.realm.empty() || user.guid != v2::guid{})
        info.user = session_user{user.username, user.realm, user.guid};
    info.last_login = client.login_time();
    info.is_ip_trusted = project && is_trusted_client(info.ip_address, project->trusted_networks());
    return info;
}

namespace {

using client_list = std::vector<std::shared_ptr<client_context>>;

// The clients bound to `project`, in registration order.
client_list clients_of(const session_services& services, const api::project_services* project) {
    client_list all = services.clients ? services.clients() : client_list{};
    if (!project) return all;
    client_list bound;
    for (auto& c : all)
        if (c && c->project().get() == static_cast<const client_project*>(project)) bound.push_back(std::move(c));
    return bound;
}

}  // namespace

struct session_list {
    std::vector<session_info> sessions;
};
void to_json(lumo::json& j, const session_list& value) {
    j = lumo::json::array();
    for (const auto& s : value.sessions) to_json(j.emplace_back(), s);
}

// Named, not anonymous: the handlers are members of the API templates' node types.
struct info_handler {
    using parameter_type = api::no_param_t;
    using result_type = session_info;
    void operator()(const api::request_context& request, api::no_param_t&&, session_info& result,
                    std::error_code&) const {
        if (request.client) result = make_session_info(*request.client);
    }
};

struct list_handler {
    std::shared_ptr<const session_services> services;
    bool server = false;
    using parameter_type = api::no_param_t;
    using result_type = session_list;
    void operator()(const api::request_context& request, api::no_param_t&&, session_list& result,
                    std::error_code& error) const {
        if (!request.project && !server) {
            error = api::make_error_code(api::generic_errc::invalid_session);
            return;
        }
        for (const auto& c : clients_of(*services, request.project.get()))
            result.sessions.push_back(make_session_info(*c));
    }
};

struct terminate_handler {
    std::shared_ptr<const session_services> services;
    api::project_services* project = nullptr;  // the tree's; null in the server's
    using parameter_type = terminate_parameter;
    using result_type = session_info;
    void operator()(const api::request_context& request, terminate_parameter&& p, session_info& result,
                    std::error_code& error) const {
        std::shared_ptr<client_context> found;
        for (const auto& c : clients_of(*services, project))
            if (c->get_connection().client_id() == p.session_id) {
                found = c;
                break;
            }
        // The caller may end its own session: its identity is taken while it is still connected.
        std::optional<records::caller_identity> caller;
        if (request.client) caller = request.client->identity();
        if (found) {
            result = make_session_info(*found);
            found->get_connection().close();
        } else {
            result = session_info{};
            error = api::make_session_error_code();
        }
        lumo::json data = lumo::json::object();
        data["version"] = 0;
        to_audit_json(data, result);
        const auto sink = services->audit ? services->audit(project) : nullptr;
        records::create_log_record(sink, records::severity::info, "sessionManagement", "terminate",
                                   caller ? &*caller : nullptr, std::move(data));
    }
};

}  // namespace lumo::kivo::kivoshell3::session

namespace lumo::kivo::kivoshell3::util {

struct islocal_handler {
    std::shared_ptr<const session_services> services;
    api::project_services* project = nullptr;
    using parameter_type = api::no_param_t;
    using result_type = bool;
    void operator()(const api::request_context& request, api::no_param_t&&, bool& result, std::error_code&) const {
        result = false;
        if (!request.client || !project || !services->local_addresses) return;
        const auto endpoint = request.client->get_connection().remote_endpoint();
        const auto address = endpoint.address().is_v4() ? endpoint.address() : endpoint.address().to_v6();
        // Address equality compares family, value and (for IPv6) the scope id.
        for (const auto& local : services->local_addresses(*project))
            if (local == address) result = true;
    }
};

}  // namespace lumo::kivo::kivoshell3::util

namespace lumo::kivo {

void register_session_commands(command_registry& registry, session_services services) {
    namespace ss = kivoshell3::session;
    const auto shared = std::make_shared<const session_services>(std::move(services));
    registry.add_server_command("session.info", [](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), ss::info_handler{}, entry.flags);
    });
    registry.add_project_command("session.info",
                                 [](std::string name, const command_entry& entry, api::project_services&) {
                                     return api::make_handler_node(std::move(name), ss::info_handler{}, entry.flags);
                                 });
    registry.add_server_command("session.list", [shared](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), ss::list_handler{shared, true}, entry.flags);
    });
    registry.add_project_command(
        "session.list", [shared](std::string name, const command_entry& entry, api::project_services&) {
            return api::make_handler_node(std::move(name), ss::list_handler{shared, false}, entry.flags);
        });
    registry.add_server_command("session.terminate", [shared](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), ss::terminate_handler{shared, nullptr}, entry.flags);
    });
    registry.add_project_command(
        "session.terminate", [shared](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), ss::terminate_handler{shared, &project}, entry.flags);
        });
    registry.add_project_command(
        "util.islocal", [shared](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), kivoshell3::util::islocal_handler{shared, &project},
                                          entry.flags);
        });
}

}  // namespace lumo::kivo
