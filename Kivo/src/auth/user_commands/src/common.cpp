#include "common.hpp"

#include <limits>

#include <lumo/kivo/authentication/builtin_realm.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>

namespace lumo::kivo::kivoshell3::user {

std::string guid_text(const iosdk::v2::guid& id) {
    const auto s = id.str();
    return std::string(s.c_str(), s.size());
}

std::shared_ptr<authentication_realm> choose_realm(authentication_manager* manager,
                                                   const std::optional<std::string>& name) {
    if (!manager) return nullptr;
    return name ? manager->find_realm(*name) : manager->default_realm();
}

void audit(const user_command_services& s, records::severity level, std::string type, std::string sub_type,
           const client_context* client, lumo::json data, const user_info* for_user) {
    if (!s.audit) return;
    records::caller_identity caller;
    user_info session_user;
    const user_info* acting = for_user;
    if (!acting && client) {
        session_user = client->get_user();
        acting = &session_user;
    }
    if (acting && acting->is_authenticated()) caller.user = qualified_name(*acting);
    caller.trusted = client ? client->is_trusted() : true;
    records::create_log_record(s.audit, level, std::move(type), std::move(sub_type), client ? &caller : nullptr,
                               std::move(data));
}

iosdk::v2::guid builtin_group_guid(std::string_view name) {
    for (const auto& g : builtin_groups())
        if (g.groupname().view() == name) return g.guid();
    return {};
}

boost::asio::awaitable<void> add_builtin_groups(authentication_manager& manager, user_info& user,
                                                std::vector<std::string_view> names) {
    std::vector<iosdk::v2::guid> guids;
    for (auto n : names) guids.push_back(builtin_group_guid(n));
    // Named, not a range-for over the awaited temporary: g++ 12 may end that temporary's life early in a coroutine.
    std::vector<auth_id> resolved = co_await manager.resolve_groups(std::move(guids));
    for (auto& id : resolved) user.groups.push_back(std::move(id));
}

void sanitize_trust(user_info& user, authentication_manager* manager) {
    const auto value = static_cast<std::uint32_t>(user.network_trust_requirement);
    if (value <= 3) return;
    if (manager && manager->logger())
        manager->logger()->warn(
            "Realm reported an unknown network trust requirement {} for user \"{}\"; read as "
            "untrusted.",
            value, user.username);
    user.network_trust_requirement = iosdk::v2::auth_network_trust_requirement::untrusted;
}

bool in_initialization_mode(const user_info& user) {
    return !user.is_authenticated() && user.groups.size() == 1 && user.groups.front().name == "@nousers";
}

bool read_lifetime(const lumo::json& data, std::optional<std::int64_t>& lifetime) {
    constexpr std::int64_t max_lifetime = 10'000'000'000;
    if (data.is_null()) {
        lifetime = default_token_lifetime_seconds;
        return true;
    }
    if (!data.is_object()) return false;
    const auto it = data.find("lifetime");
    if (it == data.end()) {
        lifetime = default_token_lifetime_seconds;
        return true;
    }
    if (it->is_null()) {
        lifetime.reset();
        return true;
    }
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max_lifetime)) return false;
        lifetime = static_cast<std::int64_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < 0 || v > max_lifetime) return false;
        lifetime = v;
        return true;
    }
    return false;
}

boost::asio::awaitable<bool> complete_mfa_login(client_context& client, const iosdk::v2::guid& id, std::string code) {
    auto taken = std::dynamic_pointer_cast<pending_record>(client.take_pending_auth(id));
    std::shared_ptr<authentication_realm> realm = taken ? taken->session.realm.lock() : nullptr;
    if (!taken || !realm) throw std::system_error(make_error_code(user_errc::invalid_mfa_session));
    // The record is used up whatever the realm answers: a code is tried once per waiting authentication.
    co_await realm->verify_mfa(taken->session.mfa_token, std::move(code));
    taken->session.authenticated = true;
    if (client.compare_exchange_login_state(client_context::login_state::mfa_pending,
                                            client_context::login_state::in_progress)) {
        try {
            const user_info fresh = co_await realm->get_user(taken->session.user.guid, false);
            user_info user = std::move(taken->session.user);
            user.missing_recovery_keys = fresh.missing_recovery_keys;
            client.set_user(std::move(user));
            client.set_login_state(client_context::login_state::logged_in);
        } catch (...) {
            // Never leave the session in progress: later logins would wait for ever.
            client.set_login_state(client_context::login_state::logged_out);
            throw;
        }
    }
    co_return true;
}

void register_user_commands(command_registry& registry, user_command_services services) {
    const auto shared = std::make_shared<const user_command_services>(std::move(services));
    register_login_commands(registry, shared);
    register_account_commands(registry, shared);
    register_own_account_commands(registry, shared);
}

}  // namespace lumo::kivo::kivoshell3::user
