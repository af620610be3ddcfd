// What a logged-in user may change of the own account: password, language and the own user data. "Own" is always the
// user record the calling session holds; no parameter names another user.

#include <optional>
#include <string>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/utils/serialization.hpp>

#include "common.hpp"

namespace lumo::kivo::kivoshell3::user {

namespace own_account_detail {

using boost::asio::awaitable;
using lumo::serialization::field;

struct setpw_parameter {
    std::string current_password;
    std::string new_password;
    // Read for the clients that send it; a password change leaves the security token to the realm.
    bool keep_security_token = false;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<setpw_parameter>) {
        return lumo::serialization::record(
            field("current_password", &setpw_parameter::current_password),
            field("new_password", &setpw_parameter::new_password),
            lumo::serialization::keeps("keep_security_token", &setpw_parameter::keep_security_token));
    }
};

struct setpw_handler {
    services_ptr services;
    using parameter_type = setpw_parameter;

    awaitable<void> operator()(const api::request_context& context, setpw_parameter p, api::no_result_t&,
                               std::error_code& ec) const {
        const user_info user = context.client->get_user();
        authentication_manager* manager = manager_of(*services);
        const auto realm = manager ? manager->find_realm(user.realm) : nullptr;
        if (!realm) {
            ec = make_error_code(user_errc::invalid_provider);
            co_return;
        }
        try {
            co_await realm->change_secret(user.username, std::move(p.current_password), std::move(p.new_password));
        } catch (const iosdk::v2::io_exception& e) {
            if (!(e.error() == iosdk::v2::auth_errc::invalid_credentials)) throw;
            ec = make_error_code(user_errc::invalid_credentials);
            co_return;
        }
        ec.clear();
        audit(*services, records::severity::info, "user", "changeSecret", context.client.get(), nullptr);
    }
};

struct setlang_parameter {
    std::string locale_id;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<setlang_parameter>) {
        return lumo::serialization::record(field("locale_id", &setlang_parameter::locale_id));
    }
};

lumo::json language_or_null(const std::string& locale) { return locale.empty() ? lumo::json() : lumo::json(locale); }

struct setlang_handler {
    services_ptr services;
    using parameter_type = setlang_parameter;

    awaitable<void> operator()(const api::request_context& context, setlang_parameter p, api::no_result_t&,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        // The language lives with the user in the default realm, whichever realm the session's user came from.
        const auto realm = manager ? manager->default_realm() : nullptr;
        if (!realm) {
            ec = make_error_code(user_errc::invalid_provider);
            co_return;
        }
        const auto guid = client.get_user().guid;
        const user_info stored = co_await realm->get_user(guid, false);
        user_property_changes changes;
        changes.locale = p.locale_id;
        changes.keep_security_token = true;  // a language is no reason to end the user's other sessions
        co_await realm->modify_user(guid, std::move(changes));
        client.set_language(p.locale_id);
        ec.clear();
        audit(*services, records::severity::info, "user", "changeLanguage", &client,
              {{"version", 0u},
               {"oldLanguage", language_or_null(stored.locale_id)},
               {"newLanguage", language_or_null(p.locale_id)}});
    }
};

// The own data lives under the user's registration in the store. Users that no command created (initial users,
// users of directory realms) have none yet: they are registered first, as changing a user does.
bool register_own_user(const user_command_services& s, const user_info& user, std::error_code& ec) {
    if (!s.user_data) {
        ec = std::make_error_code(std::errc::not_connected);
        return false;
    }
    s.user_data->add_realm_user(user.realm, user.guid, ec);
    return !ec;
}

struct set_data_handler {
    services_ptr services;
    using parameter_type = lumo::json;

    void operator()(const api::request_context& context, lumo::json data, api::no_result_t&,
                    std::error_code& ec) const {
        if (!data.is_object()) {
            ec = invalid_type;
            return;
        }
        const user_info user = context.client->get_user();
        if (!user.is_authenticated()) {
            ec = api::make_error_code(api::generic_errc::access_denied);  // nobody's data to write
            return;
        }
        if (data.empty() || !register_own_user(*services, user, ec)) return;
        for (const auto& [key, value] : data.items()) {
            if (value.is_null())
                services->user_data->delete_user_value(user.guid, key, ec);
            else
                services->user_data->set_user_value(user.guid, key, value, ec);
            if (ec) return;  // the keys before stay written
        }
    }
};

struct clear_data_handler {
    services_ptr services;

    void operator()(const api::request_context& context, api::no_result_t&, std::error_code& ec) const {
        if (!services->user_data) {
            ec = std::make_error_code(std::errc::not_connected);
            return;
        }
        services->user_data->clear_user_data(context.client->get_user().guid, ec);
    }
};

}  // namespace own_account_detail

using namespace own_account_detail;

void register_own_account_commands(command_registry& registry, const services_ptr& services) {
    add(registry, "user.setpw", services, [](const services_ptr& s) { return setpw_handler{s}; });
    add(registry, "user.setlang", services, [](const services_ptr& s) { return setlang_handler{s}; });
    add(registry, "user.set_data", services, [](const services_ptr& s) { return set_data_handler{s}; });
    add(registry, "user.clear_data", services, [](const services_ptr& s) { return clear_data_handler{s}; });
}

}  // namespace lumo::kivo::kivoshell3::user
