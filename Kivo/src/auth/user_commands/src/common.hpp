#pragma once

// Helpers shared by the user and group commands: the services, audit records, built-in groups, errors.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo::kivoshell3::user {

using services_ptr = std::shared_ptr<const user_command_services>;

inline authentication_manager* manager_of(const user_command_services& s) { return s.manager ? s.manager() : nullptr; }

inline const std::error_code invalid_type = api::make_error_code(api::generic_errc::invalid_parameter_type);
inline const std::error_code missing = api::make_error_code(api::generic_errc::missing_parameter);

std::string guid_text(const iosdk::v2::guid& id);

// Reading members of a JSON object by hand: each records the first problem in `ec`.
struct object_reader {
    const lumo::json& j;
    std::error_code& ec;

    const lumo::json* get(const char* key) const {
        const auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    std::optional<std::string> text(const char* key, bool required = false) {
        const auto* v = get(key);
        if (!v || v->is_null()) {
            if (required && !ec) ec = missing;
            return std::nullopt;
        }
        if (!v->is_string()) {
            if (!ec) ec = invalid_type;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    bool flag(const char* key) {
        const auto* v = get(key);
        if (!v || v->is_null()) return false;
        if (!v->is_boolean()) {
            if (!ec) ec = invalid_type;
            return false;
        }
        return v->get<bool>();
    }
    std::int64_t integer(const char* key) {
        const auto* v = get(key);
        if (!v || v->is_null()) return 0;
        if (v->is_number_unsigned() &&
            v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            if (!ec) ec = invalid_type;
            return 0;
        }
        if (!v->is_number_integer()) {
            if (!ec) ec = invalid_type;
            return 0;
        }
        return v->get<std::int64_t>();
    }
    std::vector<std::string> texts(const char* key) {
        std::vector<std::string> out;
        const auto* v = get(key);
        if (!v || v->is_null()) return out;
        if (!v->is_array()) {
            if (!ec) ec = invalid_type;
            return out;
        }
        for (const auto& e : *v) {
            if (!e.is_string()) {
                if (!ec) ec = invalid_type;
                return {};
            }
            out.push_back(e.get<std::string>());
        }
        return out;
    }
};

// The realm named by an optional name (also when empty), else the default realm; null when there is none.
std::shared_ptr<authentication_realm> choose_realm(authentication_manager* manager,
                                                   const std::optional<std::string>& name);

// An audit record caused by the session: the acting user is the session's, or `for_user` when given.
void audit(const user_command_services& s, records::severity level, std::string type, std::string sub_type,
           const client_context* client, lumo::json data, const user_info* for_user = nullptr);

// The guid of a built-in group by name.
iosdk::v2::guid builtin_group_guid(std::string_view name);
// Appends the named built-in groups to the user's groups, resolved by the manager.
boost::asio::awaitable<void> add_builtin_groups(authentication_manager& manager, user_info& user,
                                                std::vector<std::string_view> names);

// A trust requirement the realm reported outside the known values is read as untrusted (logged), so that nothing
// fails when the record is written after the login was stored.
void sanitize_trust(user_info& user, authentication_manager* manager);

// The session holds nothing but the built-in "@nousers" group: it is in user initialization mode.
bool in_initialization_mode(const user_info& user);

// Lifetimes of tokens: absent → the default, null → none, otherwise whole seconds 0 … 10^10.
bool read_lifetime(const lumo::json& data, std::optional<std::int64_t>& lifetime);

// Waiting authentication records held by the session.
struct pending_record final : pending_authentication {
    explicit pending_record(authentication_session s) : session(std::move(s)) {}
    const user_info& pending_user() const override { return session.user; }
    authentication_session session;
};

// Checks the code of a waiting authentication and, for a login's second step, logs the session in.
boost::asio::awaitable<bool> complete_mfa_login(client_context& client, const iosdk::v2::guid& id, std::string code);

// The command on the server tree and, when the services reach projects, on every project tree with that
// project's services; `make` builds the handler over the services it is given.
template <class Make>
void add(command_registry& registry, const char* path, const services_ptr& services, Make make,
         bool on_projects = true) {
    registry.add_server_command(path, [handler = make(services)](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), handler, entry.flags);
    });
    if (!on_projects || !services->for_project) return;
    registry.add_project_command(
        path, [services, make](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), make(services->for_project(project)), entry.flags);
        });
}

// The same on project trees only.
template <class Make>
void add_on_projects(command_registry& registry, const char* path, const services_ptr& services, Make make) {
    if (!services->for_project) return;
    registry.add_project_command(
        path, [services, make](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), make(services->for_project(project)), entry.flags);
        });
}

void register_login_commands(command_registry& registry, const services_ptr& services);
void register_account_commands(command_registry& registry, const services_ptr& services);
void register_own_account_commands(command_registry& registry, const services_ptr& services);

}  // namespace lumo::kivo::kivoshell3::user
