// Logging in and out: password, token, relogin and the second factor; enrolment of a second factor.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/utils/serialization.hpp>

#include "common.hpp"

namespace lumo::kivo::kivoshell3::user {

namespace login_detail {

using lumo::serialization::field;
using login_state = client_context::login_state;
using boost::asio::awaitable;

struct login_options {
    bool mfa_supported = false;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<login_options>) {
        return lumo::serialization::record(lumo::serialization::keeps("mfa_supported", &login_options::mfa_supported));
    }
};

struct login_parameter {
    std::string username;
    std::string password;
    std::optional<std::string> recovery_key;
    std::optional<std::string> realm;
    std::optional<login_options> options;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<login_parameter>) {
        return lumo::serialization::record(
            field("username", &login_parameter::username), field("password", &login_parameter::password),
            field("recovery_key", &login_parameter::recovery_key), field("realm", &login_parameter::realm),
            field("options", &login_parameter::options));
    }
};

struct relogin_parameter {
    std::string password;
    login_options options;
    std::optional<std::string> recovery_key;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<relogin_parameter>) {
        return lumo::serialization::record(field("password", &relogin_parameter::password),
                                           lumo::serialization::keeps("options", &relogin_parameter::options),
                                           field("recovery_key", &relogin_parameter::recovery_key));
    }
};

struct auth_parameter {
    std::string token;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<auth_parameter>) {
        return lumo::serialization::record(field("token", &auth_parameter::token));
    }
};

struct mfa_verify_parameter {
    std::string mfa_id;
    std::string otp;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<mfa_verify_parameter>) {
        return lumo::serialization::record(field("mfa_id", &mfa_verify_parameter::mfa_id),
                                           field("otp", &mfa_verify_parameter::otp));
    }
};

struct user_result {
    user_info user;
};
void to_json(lumo::json& j, const user_result& r) { write_user_info(j, r.user); }

struct login_result_alt {
    std::optional<user_info> userinfo;
    bool mfa_required = false;
    std::optional<iosdk::v2::guid> mfa_id;
};
void to_json(lumo::json& j, const login_result_alt& r) {
    j = lumo::json::object();
    if (r.userinfo)
        write_user_info(j["userinfo"], *r.userinfo);
    else
        j["userinfo"] = nullptr;
    j["mfa_required"] = r.mfa_required;
    j["mfa_id"] = r.mfa_id ? lumo::json(guid_text(*r.mfa_id)) : lumo::json();
}

struct login_result {
    std::variant<user_info, login_result_alt> value;
};
void to_json(lumo::json& j, const login_result& r) {
    if (const auto* u = std::get_if<user_info>(&r.value))
        write_user_info(j, *u);
    else
        to_json(j, std::get<login_result_alt>(r.value));
}

struct mfa_setup_result {
    std::optional<lumo::json> value;  // null only on failure
};
void to_json(lumo::json& j, const mfa_setup_result& r) { j = r.value ? *r.value : lumo::json(); }

struct mfa_verify_result {
    std::optional<user_info> userinfo;
    bool additional_factor_required = false;
};
void to_json(lumo::json& j, const mfa_verify_result& r) {
    j = lumo::json::object();
    if (r.userinfo)
        write_user_info(j["userinfo"], *r.userinfo);
    else
        j["userinfo"] = nullptr;
    j["additional_factor_required"] = r.additional_factor_required;
}

lumo::json login_failure_info(const std::optional<std::string>& realm, const std::string& username) {
    return {{"version", 0u}, {"authRealm", realm ? lumo::json(*realm) : lumo::json()}, {"username", username}};
}

// The error code of a failed password or code check.
std::error_code login_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (const iosdk::v2::io_exception& e) {
        if (e.error() == iosdk::v2::auth_errc::too_many_login_attempts)
            return make_error_code(user_errc::too_many_login_attempts);
        return make_error_code(user_errc::invalid_credentials);
    } catch (...) {
        return make_error_code(user_errc::invalid_credentials);
    }
}

// Counts the resets and logouts of a session. A login remembers the count of its own reset and stores its user only
// while no later reset or logout came: the login state alone cannot tell, because a logout that ran while the realm
// was checking the password leaves the state logged out, as the login's own reset did.
struct login_epoch {
    std::atomic<std::uint64_t> value{0};
};

std::atomic<std::uint64_t>& epoch_of(client_context& client) {
    static const char key = 0;
    // The client keeps its attachments for its whole life; the callers hold the client.
    const auto state = client.attachment(&key, [] { return std::make_shared<login_epoch>(); });
    return static_cast<login_epoch*>(state.get())->value;
}

// Drops the user, the logins waiting for a second factor and the session refresh; the session is then logged out.
void clear_session(client_context& client) {
    client.reset_session_refresh();
    client.cancel_session_refresh();
    client.clear_user();
    client.clear_pending_auth();
    client.set_login_state(login_state::logged_out);
}

// Ends whatever the session held before a new login: only one reset or logout of a session runs at a time.
awaitable<std::uint64_t> session_reset(client_context& client) {
    co_await client.begin_login();
    const std::uint64_t epoch = ++epoch_of(client);
    clear_session(client);
    co_return epoch;
}

// Moves the session from logged out to `state` (with `user`, when given) unless a logout or another login came after
// the reset of `epoch`.
bool claim_session(client_context& client, std::uint64_t epoch, login_state state, const user_info* user = nullptr) {
    if (!client.compare_exchange_login_state(login_state::logged_out, login_state::in_progress)) return false;
    if (epoch_of(client).load() != epoch) {
        client.set_login_state(login_state::logged_out);
        return false;
    }
    if (user) client.set_user(*user);
    client.set_login_state(state);
    return true;
}

bool store_login(client_context& client, std::uint64_t epoch, const user_info& user) {
    return claim_session(client, epoch, login_state::logged_in, &user);
}

std::vector<std::string_view> session_groups(bool server_tree) {
    if (server_tree) return {"@user", "@system"};
    return {"@user"};
}

// The manager that checks logins; without one no realm is known.
authentication_manager& login_manager(authentication_manager* manager) {
    if (!manager) throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm));
    return *manager;
}

// A user the realm accepted as the session sees it: the trust the manager allows and the built-in groups.
awaitable<void> admit_user(authentication_manager& manager, user_info& user) {
    sanitize_trust(user, &manager);
    co_await add_builtin_groups(manager, user, session_groups(true));
}

const std::error_code canceled = api::make_error_code(api::generic_errc::canceled);

struct login_handler {
    services_ptr services;
    using parameter_type = login_parameter;
    using result_type = login_result;

    awaitable<void> operator()(const api::request_context& context, login_parameter p, login_result& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        const bool trusted = client.is_trusted();
        const std::uint64_t epoch = co_await session_reset(client);
        std::exception_ptr failure;
        try {
            authentication_manager& checker = login_manager(manager);
            // No conditional expression around the two awaits: g++ 12 mishandles the result's lifetime there.
            authentication_session record;
            if (p.realm)
                record = co_await checker.authenticate_in_realm(*p.realm, p.username, std::move(p.password),
                                                                p.recovery_key.value_or(""), trusted);
            else
                record = co_await checker.authenticate(p.username, std::move(p.password), p.recovery_key.value_or(""),
                                                       trusted);
            co_await admit_user(checker, record.user);
            if (record.authenticated) {
                if (!store_login(client, epoch, record.user)) {
                    ec = canceled;
                } else {
                    audit(*services, records::severity::info, "user", "authLogin", &client, nullptr, &record.user);
                    client.complete_session_refresh();
                    if (p.options)
                        result.value = login_result_alt{record.user, false, std::nullopt};
                    else
                        result.value = record.user;
                }
            } else if (p.options && p.options->mfa_supported) {
                const user_info waiting = record.user;
                const auto id = client.add_pending_auth(std::make_shared<pending_record>(std::move(record)));
                if (!claim_session(client, epoch, login_state::mfa_pending)) {
                    client.take_pending_auth(id);
                    ec = canceled;
                } else {
                    audit(*services, records::severity::info, "user", "authLoginPreMfa", &client, nullptr, &waiting);
                    result.value = login_result_alt{std::nullopt, true, id};
                }
            } else {
                ec = make_error_code(user_errc::mfa_required);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) ec = login_error(failure);
        if (ec && ec != canceled) {
            std::optional<std::string> realm = p.realm;
            if (!realm && manager)
                if (auto d = manager->default_realm()) realm = std::string(d->name());
            audit(*services, records::severity::warning, "user", "authLoginFailed", &client,
                  login_failure_info(realm, p.username));
        }
    }
};

struct auth_handler {
    services_ptr services;
    using parameter_type = auth_parameter;
    using result_type = user_result;

    awaitable<void> operator()(const api::request_context& context, auth_parameter p, user_result& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        const bool trusted = client.is_trusted();
        const std::uint64_t epoch = co_await session_reset(client);
        std::exception_ptr failure;
        try {
            authentication_manager& checker = login_manager(manager);
            user_info user = co_await checker.verify_token(std::move(p.token), trusted);
            co_await admit_user(checker, user);
            if (!store_login(client, epoch, user)) {
                ec = canceled;
            } else {
                audit(*services, records::severity::info, "user", "authToken", &client, nullptr, &user);
                result.user = std::move(user);
            }
        } catch (const std::system_error& e) {
            ec = e.code();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) ec = make_error_code(user_errc::invalid_credentials);
        if (ec && ec != canceled) audit(*services, records::severity::warning, "user", "authTokenFailed", &client, {});
    }
};

struct logout_handler {
    services_ptr services;

    awaitable<void> operator()(const api::request_context& context) const {
        client_context& client = *context.client;
        audit(*services, records::severity::info, "user", "authLogout", &client, nullptr);
        co_await client.begin_login();
        ++epoch_of(client);  // a login still waiting for its realm must not store its user afterwards
        clear_session(client);
    }
};

struct relogin_handler {
    services_ptr services;
    using parameter_type = relogin_parameter;
    using result_type = login_result_alt;

    awaitable<void> operator()(const api::request_context& context, relogin_parameter p, login_result_alt& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        const user_info copy = client.get_user();
        const bool trusted = client.is_trusted();
        std::exception_ptr failure;
        try {
            authentication_session record = co_await login_manager(manager).authenticate_in_realm(
                copy.realm, copy.username, std::move(p.password), p.recovery_key.value_or(""), trusted);
            sanitize_trust(record.user, manager);
            if (record.authenticated) {
                audit(*services, records::severity::info, "user", "authReLogin", &client, nullptr, &record.user);
                client.complete_session_refresh();
                result = login_result_alt{std::move(record.user), false, std::nullopt};
            } else if (p.options.mfa_supported) {
                audit(*services, records::severity::info, "user", "authReLoginPreMfa", &client, nullptr, &copy);
                const auto id = client.add_pending_auth(std::make_shared<pending_record>(std::move(record)));
                result = login_result_alt{std::nullopt, true, id};
            } else {
                ec = make_error_code(user_errc::mfa_required);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) ec = login_error(failure);
        if (ec)
            audit(*services, records::severity::warning, "user", "authReLoginFailed", &client,
                  login_failure_info(copy.realm, copy.username));
    }
};

struct relogin_cancel_handler {
    services_ptr services;

    void operator()(const api::request_context& context) const {
        client_context& client = *context.client;
        const user_info copy = client.get_user();
        client.cancel_session_refresh();
        audit(*services, records::severity::warning, "user", "authReLoginFailed", &client,
              login_failure_info(copy.realm, copy.username));
    }
};

lumo::json otp_settings_json(const iosdk::v2::auth_otp_parameters& settings, const iosdk::v2::guid& id) {
    auto text = [](const iosdk::v2::utility::string& s) { return std::string(s.c_str(), s.size()); };
    if (const auto* t = settings.time_based())
        return {{"type", "totp"},
                {"secret", text(t->secret)},
                {"code_length", static_cast<std::int32_t>(t->code_length)},
                {"hmac_algorithm", text(t->hmac_algorithm)},
                {"time_step_period", static_cast<std::int32_t>(t->time_step_period)},
                {"mfa_id", guid_text(id)}};
    if (const auto* c = settings.counter_based())
        return {{"type", "hotp"},
                {"secret", text(c->secret)},
                {"code_length", static_cast<std::int32_t>(c->code_length)},
                {"hmac_algorithm", text(c->hmac_algorithm)},
                {"counter", static_cast<std::int32_t>(c->counter)},
                {"mfa_id", guid_text(id)}};
    throw std::runtime_error("invalid mfa settings received");
}

struct mfa_setup_handler {
    services_ptr services;
    using result_type = mfa_setup_result;

    awaitable<void> operator()(const api::request_context& context, mfa_setup_result& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        const user_info copy = client.get_user();
        authentication_manager* manager = manager_of(*services);
        auto realm = manager ? manager->find_realm(copy.realm) : nullptr;
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        try {
            co_await client.ensure_fresh_session();
            auto setup = co_await realm->setup_mfa(copy.guid);
            const auto settings = std::move(setup.settings);
            const auto id = client.add_pending_auth(std::make_shared<pending_record>(std::move(setup.session)));
            audit(*services, records::severity::info, "user", "mfaSetup", &client, nullptr);
            result.value = otp_settings_json(settings, id);
        } catch (const std::system_error& e) {
            ec = e.code();
        }
    }
};

struct mfa_verify_handler {
    services_ptr services;
    using parameter_type = mfa_verify_parameter;
    using result_type = mfa_verify_result;

    awaitable<void> operator()(const api::request_context& context, mfa_verify_parameter p, mfa_verify_result& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        const auto id = iosdk::v2::guid::from_string(iosdk::v2::utility::string_view(p.mfa_id.data(), p.mfa_id.size()));
        const user_info waiting = client.find_pending_auth(id);
        std::exception_ptr failure;
        try {
            const bool done = co_await complete_mfa_login(client, id, std::move(p.otp));
            result.additional_factor_required = !done;
            if (done) {
                client.complete_session_refresh();
                user_info user = client.get_user();
                authentication_manager* manager = manager_of(*services);
                if (auto realm = manager ? manager->find_realm(user.realm) : nullptr) {
                    const user_info fresh = co_await realm->get_user(user.guid, false);
                    user.missing_recovery_keys = fresh.missing_recovery_keys;
                }
                audit(*services, records::severity::info, "user", "mfaVerify", &client, nullptr);
                result.userinfo = std::move(user);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            ec = login_error(failure);
            result = {};
            audit(*services, records::severity::warning, "user", "mfaVerifyFailed", &client, nullptr, &waiting);
        }
    }
};

struct mfa_reset_handler {
    services_ptr services;

    awaitable<void> operator()(const api::request_context& context, api::no_result_t&, std::error_code& ec) const {
        client_context& client = *context.client;
        try {
            const user_info copy = client.get_user();
            authentication_manager* manager = manager_of(*services);
            auto realm = manager ? manager->find_realm(copy.realm) : nullptr;
            if (!realm) throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm));
            using enum iosdk::v2::auth_network_trust_requirement;
            if (!client.is_trusted() && (copy.network_trust_requirement == untrusted_with_mfa ||
                                         copy.network_trust_requirement == trusted_skip_mfa))
                throw std::system_error(make_error_code(user_errc::trusted_network_required));
            co_await client.ensure_fresh_session();
            co_await realm->reset_mfa(copy.guid);
            audit(*services, records::severity::info, "user", "mfaReset", &client, nullptr);
        } catch (const std::system_error& e) {
            ec = e.code();
            audit(*services, records::severity::warning, "user", "mfaResetFailed", &client, nullptr);
        }
    }
};

template <class Handler>
void add(command_registry& registry, const char* path, const services_ptr& services) {
    registry.add_server_command(path, [services](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), Handler{services}, entry.flags);
    });
    if (!services->for_project) return;
    registry.add_project_command(
        path, [services](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), Handler{services->for_project(project)}, entry.flags);
        });
}

}  // namespace login_detail

using namespace login_detail;

void register_login_commands(command_registry& registry, const services_ptr& services) {
    add<login_handler>(registry, "user.login", services);
    add<auth_handler>(registry, "user.auth", services);
    add<logout_handler>(registry, "user.logout", services);
    add<relogin_handler>(registry, "user.relogin", services);
    add<relogin_cancel_handler>(registry, "user.relogin_cancel", services);
    add<mfa_setup_handler>(registry, "user.mfa_setup", services);
    add<mfa_verify_handler>(registry, "user.mfa_verify", services);
    add<mfa_reset_handler>(registry, "user.mfa_reset", services);
}

}  // namespace lumo::kivo::kivoshell3::user
