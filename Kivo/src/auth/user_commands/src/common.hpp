#pragma once

// Helpers shared by the user and group commands: the services, audit records, built-in groups, errors.

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo::kivoshell3::user {

using services_ptr = std::shared_ptr<const user_command_services>;

inline authentication_manager* manager_of(const user_command_services& s) { return s.manager ? s.manager() : nullptr; }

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

void register_login_commands(command_registry& registry, const services_ptr& services);
void register_account_commands(command_registry& registry, const services_ptr& services);

}  // namespace lumo::kivo::kivoshell3::user
