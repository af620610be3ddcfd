// The initial user of a fresh server, user and group creation, lookups, realms, password rules and tokens.

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/serialization.hpp>

#include "common.hpp"

namespace lumo::kivo::kivoshell3::user {

namespace account_detail {

using boost::asio::awaitable;
using lumo::serialization::field;
using login_state = client_context::login_state;

const std::error_code denied = api::make_error_code(api::generic_errc::access_denied);

// ------------------------------------------------------------------------------------------------------------------
// user.initialize and the initialization-mode check.

// Once a realm of the server was seen with a user, the server stays out of initialization mode until the realm list
// changes: `user.initialize` is open to every client and must not list every user on every call.
class users_seen_cache {
public:
    bool known_to_have_users(authentication_manager& manager) {
        std::lock_guard lock(mutex_);
        return has_users_ && snapshot_ == snapshot_of(manager);
    }
    void remember_users(authentication_manager& manager) {
        std::lock_guard lock(mutex_);
        snapshot_ = snapshot_of(manager);
        has_users_ = true;
    }

private:
    static std::vector<const authentication_realm*> snapshot_of(authentication_manager& manager) {
        std::vector<const authentication_realm*> out;
        for (const auto& r : manager.realms()) out.push_back(r.get());
        return out;
    }
    std::mutex mutex_;
    std::vector<const authentication_realm*> snapshot_;
    bool has_users_ = false;
};

struct initialize_handler {
    services_ptr services;
    std::shared_ptr<users_seen_cache> cache;
    using result_type = bool;

    awaitable<void> operator()(const api::request_context& context, bool& result, std::error_code&) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        result = false;
        if (!manager || cache->known_to_have_users(*manager)) co_return;
        auto realm = co_await manager->find_initial_user_realm();
        if (!realm) {
            // Either some realm holds a user or no empty realm may receive one; only the first is remembered.
            for (const auto& r : manager->realms()) {
                if (r->name() == "builtin") continue;
                if (!(co_await r->list_users()).empty()) {
                    cache->remember_users(*manager);
                    break;
                }
            }
            co_return;
        }
        user_info user;
        std::vector<std::string_view> builtin_names(1, "@nousers");
        co_await add_builtin_groups(*manager, user, std::move(builtin_names));
        client.set_user(std::move(user));
        client.set_login_state(login_state::logged_in);
        audit(*services, records::severity::info, "user", "initialize", &client, nullptr);
        result = true;
    }
};

// A session in initialization mode may create the first groups and users only while the realms are still without
// users: the mode is not a lasting right.
awaitable<bool> initialization_mode_still_valid(authentication_manager& manager, const client_context& client) {
    if (!in_initialization_mode(client.get_user())) co_return true;
    co_return static_cast<bool>(co_await manager.find_initial_user_realm());
}

// The realm a new user or group goes to; null, with `ec` set, when there is none or the session may no longer create.
awaitable<std::shared_ptr<authentication_realm>> realm_for_creation(authentication_manager* manager,
                                                                    const std::optional<std::string>& realm_name,
                                                                    const client_context& client, std::error_code& ec) {
    auto realm = choose_realm(manager, realm_name);
    if (!realm) {
        ec = make_error_code(authentication_manager_errc::unknown_realm);
        co_return nullptr;
    }
    if (!co_await initialization_mode_still_valid(*manager, client)) {
        ec = denied;
        co_return nullptr;
    }
    co_return realm;
}

// ------------------------------------------------------------------------------------------------------------------
// user.add

struct add_handler {
    services_ptr services;
    using parameter_type = lumo::json;
    using result_type = std::string;

    awaitable<void> operator()(const api::request_context& context, lumo::json data, std::string& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        if (!data.is_object()) {
            ec = invalid_type;
            co_return;
        }
        object_reader r{data, ec};
        const std::string username = r.text("username", true).value_or("");
        const std::optional<std::string> realm_name = r.text("realm");
        const std::optional<std::string> first_name = r.text("first_name");
        const std::optional<std::string> middle_name = r.text("middle_name");
        const std::optional<std::string> last_name = r.text("last_name");
        const std::optional<std::string> locale = r.text("locale_id");
        std::string password = r.text("password", true).value_or("");
        const std::int64_t expiry_days = r.integer("password_expiry_duration");
        const bool force_expired = r.flag("password_force_expired");
        const bool disabled = r.flag("disabled");
        const std::optional<std::string> comment = r.text("comment");
        const std::vector<std::string> groups = r.texts("groups");
        std::optional<std::int64_t> auto_logout;
        if (const auto* v = r.get("auto_logout_duration"); v && !v->is_null() && !v->is_number_integer()) {
            if (!ec) ec = invalid_type;  // a text or fraction would otherwise be dropped without a word
        } else if (v && v->is_number_integer()) {
            // Above the signed range the value cannot be stored faithfully: refused before the realm is asked.
            if (v->is_number_unsigned() &&
                v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                if (!ec) ec = invalid_type;
            } else {
                auto_logout = v->get<std::int64_t>();
            }
        }
        auto trust = iosdk::v2::auth_network_trust_requirement::untrusted;
        if (const auto* v = r.get("network_trust_requirement"); v && !v->is_null()) {
            static constexpr const char* names[] = {"untrusted", "untrusted_with_mfa", "trusted_skip_mfa", "trusted"};
            int index = -1;
            if (v->is_string()) {
                for (int i = 0; i < 4; ++i)
                    if (v->get<std::string>() == names[i]) index = i;
            } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 3) {
                index = static_cast<int>(v->get<std::int64_t>());
            }
            if (index < 0 && !ec) ec = invalid_type;
            if (index >= 0) trust = static_cast<iosdk::v2::auth_network_trust_requirement>(index);
        }
        lumo::json user_data = lumo::json::object();
        if (const auto* v = r.get("data"); v && !v->is_null()) {
            if (v->is_object())
                user_data = *v;
            else if (!ec)
                ec = invalid_type;
        }
        if (ec) co_return;

        if (expiry_days > 3650) {
            ec = make_error_code(user_errc::invalid_password_expiry_duration);
            co_return;
        }
        if (username.find(':') != std::string::npos) {
            ec = make_error_code(user_errc::invalid_username);
            co_return;
        }
        authentication_manager* manager = manager_of(*services);
        const auto realm = co_await realm_for_creation(manager, realm_name, client, ec);
        if (!realm) co_return;

        user_properties props;
        props.password_validity_duration = expiry_days * 86400;
        props.first_name = first_name.value_or("");
        props.middle_name = middle_name.value_or("");
        props.last_name = last_name.value_or("");
        props.locale = locale.value_or("en-GB");
        props.description = comment.value_or("");
        if (auto_logout) props.attributes["autoLogoutDuration"] = std::to_string(*auto_logout);
        props.attributes["passwordForceExpired"] = force_expired ? "true" : "false";
        props.network_trust_requirement = trust;
        props.disabled = disabled;
        co_await realm->create_user(username, std::move(password), std::move(props));
        const user_info created = co_await realm->get_user_by_name(username, false);
        std::vector<iosdk::v2::guid> group_guids;
        for (const auto& g : groups) group_guids.push_back((co_await realm->get_group_data_by_name(g)).guid());
        for (const auto& g : group_guids) {
            std::vector<iosdk::v2::guid> members(1, created.guid);
            co_await realm->assign_user_to_group(g, std::move(members));
        }

        if (services->user_data) {
            std::error_code store_error;
            services->user_data->add_realm_user(realm->name(), created.guid, store_error);
            if (store_error && manager->logger()) {
                manager->logger()->warn(
                    "Unable to add user to userdata storage.\n  username(): {}\n  guid(): {}\n  error_code(): {}:{}",
                    username, guid_text(created.guid), store_error.category().name(), store_error.value());
            } else if (!store_error) {
                for (const auto& [key, value] : user_data.items()) {
                    if (value.is_null()) continue;
                    std::error_code e;
                    services->user_data->set_user_value(created.guid, key, value, e);
                    if (e && manager->logger())
                        manager->logger()->warn(
                            "Unable to change userdata entry.\n  username(): {}\n  guid(): {}\n  key(): {}\n  "
                            "error_code(): {}:{}",
                            username, guid_text(created.guid), key, e.category().name(), e.value());
                }
            }
        }

        auto optional_text = [](const std::optional<std::string>& v) { return v ? lumo::json(*v) : lumo::json(); };
        lumo::json guids = lumo::json::array();
        for (const auto& g : group_guids) guids.push_back(guid_text(g));
        lumo::json object = {
            {"realm", std::string(realm->name())},
            {"username", username},
            {"firstName", optional_text(first_name)},
            {"middleName", optional_text(middle_name)},
            {"lastName", optional_text(last_name)},
            {"locale", optional_text(locale)},
            {"passwordExpiryDuration", expiry_days * 86400},
            {"passwordForceExpired", force_expired},
            {"autoLogoutDuration", auto_logout && *auto_logout != 0 ? lumo::json(*auto_logout) : lumo::json()},
            {"disabled", disabled},
            {"description", optional_text(comment)},
            {"groups", std::move(guids)},
            {"data", user_data}};
        audit(*services, records::severity::info, "user", "create", &client,
              {{"version", 0u}, {"createdObject", std::move(object)}});
        result = username;
    }
};

// ------------------------------------------------------------------------------------------------------------------
// usergroup.add

bool reserved_group_name(std::string_view name) {
    // Access rules match bare group names: a realm group named like a built-in group would carry its rights.
    return name.empty() || name.front() == '@';
}

struct group_add_handler {
    services_ptr services;
    using parameter_type = lumo::json;
    using result_type = std::string;

    awaitable<void> operator()(const api::request_context& context, lumo::json data, std::string& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        if (!data.is_object()) {
            ec = invalid_type;
            co_return;
        }
        object_reader r{data, ec};
        const std::string groupname = r.text("groupname", true).value_or("");
        const std::optional<std::string> realm_name = r.text("realm");
        const std::vector<std::string> members = r.texts("member_groups");
        const std::optional<std::string> comment = r.text("comment");
        lumo::json group_data = lumo::json::object();
        if (const auto* v = r.get("data"); v && !v->is_null()) {
            if (!v->is_object()) {
                if (!ec) ec = invalid_type;
            } else {
                for (const auto& [key, entry] : v->items()) {
                    if (!entry.is_object() || !entry.contains("value") ||
                        (entry.contains("priority") && !entry["priority"].is_number_integer())) {
                        if (!ec) ec = invalid_type;
                    }
                }
                group_data = *v;
            }
        }
        if (ec) co_return;
        if (reserved_group_name(groupname)) {
            ec = api::make_error_code(api::generic_errc::invalid_argument);
            co_return;
        }
        authentication_manager* manager = manager_of(*services);
        const auto realm = co_await realm_for_creation(manager, realm_name, client, ec);
        if (!realm) co_return;
        std::vector<iosdk::v2::guid> member_guids;
        for (const auto& m : members) member_guids.push_back((co_await realm->get_group_data_by_name(m)).guid());
        group_properties props;
        props.description = comment.value_or("");
        co_await realm->create_group(groupname, std::move(props));
        const auto group = (co_await realm->get_group_data_by_name(groupname)).guid();
        co_await realm->assign_group_to_group(group, member_guids);

        if (services->user_data) {
            std::error_code store_error;
            services->user_data->add_realm_group(realm->name(), group, store_error);
            if (store_error && manager->logger()) {
                manager->logger()->warn(
                    "Unable to add group to userdata storage.\n  groupname(): {}\n  guid(): {}\n  error_code(): {}:{}",
                    groupname, guid_text(group), store_error.category().name(), store_error.value());
            } else if (!store_error) {
                for (const auto& [key, entry] : group_data.items()) {
                    if (entry["value"].is_null()) continue;
                    const std::int64_t priority = entry.value("priority", std::int64_t{0});
                    std::error_code e;
                    services->user_data->set_group_value(group, key, entry["value"], priority, e);
                    if (e && manager->logger())
                        manager->logger()->warn(
                            "Unable to change userdata entry.\n  groupname(): {}\n  guid(): {}\n  key(): {}\n  "
                            "priority(): {}\n  error_code(): {}:{}",
                            groupname, guid_text(group), key, priority, e.category().name(), e.value());
                }
            }
        }
        result = groupname;
        lumo::json guids = lumo::json::array();
        for (const auto& g : member_guids) guids.push_back(guid_text(g));
        lumo::json object = {{"realm", std::string(realm->name())},
                             {"groupname", groupname},
                             {"memberGroups", std::move(guids)},
                             {"data", group_data},
                             {"description", comment ? lumo::json(*comment) : lumo::json()}};
        audit(*services, records::severity::info, "usergroup", "create", &client,
              {{"version", 0u}, {"createdObject", std::move(object)}});
    }
};

// ------------------------------------------------------------------------------------------------------------------
// Realms and their password rules.

struct password_requirements_parameter {
    std::optional<std::string> realm_name;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<password_requirements_parameter>) {
        return lumo::serialization::record(field("realm_name", &password_requirements_parameter::realm_name));
    }
};

struct password_properties {
    std::uint64_t min_length = 0;
    std::uint64_t num_uppercase = 0;
    std::uint64_t num_lowercase = 0;
    std::uint64_t num_digit = 0;
    std::uint64_t num_special = 0;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<password_properties>) {
        return lumo::serialization::record(field("min_length", &password_properties::min_length),
                                           field("num_uppercase", &password_properties::num_uppercase),
                                           field("num_lowercase", &password_properties::num_lowercase),
                                           field("num_digit", &password_properties::num_digit),
                                           field("num_special", &password_properties::num_special));
    }
};

struct password_requirements_handler {
    services_ptr services;
    using parameter_type = password_requirements_parameter;
    using result_type = password_properties;

    awaitable<void> operator()(const api::request_context&, password_requirements_parameter p,
                               password_properties& result, std::error_code& ec) const {
        auto realm =
            choose_realm(manager_of(*services), p.realm_name && !p.realm_name->empty() ? p.realm_name : std::nullopt);
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        const auto r = co_await realm->password_requirements();
        result = {r.min_length, r.num_uppercase, r.num_lowercase, r.num_digit, r.num_special};
    }
};

struct realms_result_list {
    std::vector<std::shared_ptr<authentication_realm>> realms;
};
void to_json(lumo::json& j, const realms_result_list& list) {
    j = lumo::json::array();
    for (const auto& r : list.realms)
        j.push_back({{"realm_name", std::string(r->name())},
                     {"display_name", r->display_name()},
                     {"description", r->description()},
                     {"connectivity_state", std::string(lumo::kivo::to_string(r->connectivity_state()))}});
}

struct realms_handler {
    services_ptr services;
    using result_type = realms_result_list;
    realms_result_list operator()(const api::request_context&) const {
        authentication_manager* manager = manager_of(*services);
        return {manager ? manager->realms() : std::vector<std::shared_ptr<authentication_realm>>{}};
    }
};

// ------------------------------------------------------------------------------------------------------------------
// user.get and user.info

awaitable<std::optional<user_info>> find_in_realms(std::vector<std::shared_ptr<authentication_realm>> realms,
                                                   std::string name, std::optional<iosdk::v2::guid> guid) {
    for (const auto& realm : realms) {
        std::optional<user_info> found;
        try {
            if (guid)
                found = co_await realm->get_user(*guid, false);
            else
                found = co_await realm->get_user_by_name(name, false);
        } catch (...) {
            continue;  // the next realm decides
        }
        co_return found;
    }
    co_return std::nullopt;
}

awaitable<void> find_user(authentication_manager* manager, const lookup_parameter& p, user_info& out,
                          std::error_code& ec) {
    if (!manager) {
        ec = make_error_code(user_errc::not_found);
        co_return;
    }
    std::optional<iosdk::v2::guid> guid;
    if (!p.guid.is_invalid()) guid = p.guid;
    try {
        if (p.realm) {
            auto realm = manager->find_realm(*p.realm);
            if (!realm) {
                ec = make_error_code(authentication_manager_errc::unknown_realm);
                co_return;
            }
            if (guid)
                out = co_await realm->get_user(*guid, false);
            else
                out = co_await realm->get_user_by_name(p.name, false);
        } else {
            if (p.name.empty() && !guid) {
                ec = make_error_code(user_errc::not_found);
                co_return;
            }
            auto found = co_await find_in_realms(manager->realms(), p.name, guid);
            if (!found) {
                ec = make_error_code(user_errc::not_found);
                co_return;
            }
            out = std::move(*found);
        }
        manager->complete_user_record(out);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
}

struct user_result {
    user_info user;
    bool basic = false;
};
void to_json(lumo::json& j, const user_result& r) {
    if (r.basic)
        write_basic_user_info(j, r.user);
    else
        write_user_info(j, r.user);
}

template <bool Basic>
struct lookup_handler {
    services_ptr services;
    using parameter_type = lookup_parameter;
    using result_type = user_result;

    awaitable<void> operator()(const api::request_context&, lookup_parameter p, user_result& result,
                               std::error_code& ec) const {
        result.basic = Basic;
        co_await find_user(manager_of(*services), p, result.user, ec);
    }
};

// ------------------------------------------------------------------------------------------------------------------
// user.impersonate and user.login_list (project trees only).

lumo::json session_identity(const user_info& user) {
    return {{"authRealm", user.realm}, {"userGuid", guid_text(user.guid)}};
}

struct impersonate_handler {
    services_ptr services;
    using parameter_type = lookup_parameter;
    using result_type = user_result;

    awaitable<void> operator()(const api::request_context& context, lookup_parameter p, user_result& result,
                               std::error_code& ec) const {
        client_context& client = *context.client;
        authentication_manager* manager = manager_of(*services);
        auto realm = choose_realm(manager, p.realm);
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        // Every membership counts for the rights of the session, the indirect ones too.
        user_info user;
        if (!p.guid.is_invalid())
            user = co_await realm->get_user(p.guid, true);
        else
            user = co_await realm->get_user_by_name(p.name, true);
        sanitize_trust(user, manager);
        manager->complete_user_record(user);
        std::vector<std::string_view> builtin_names{"@impersonated", "@system", "@user"};
        co_await add_builtin_groups(*manager, user, std::move(builtin_names));

        const std::shared_ptr<client_project> project = services->project ? services->project() : nullptr;
        if (!project) throw std::bad_weak_ptr();
        const user_info previous = client.get_user();
        audit(*services, records::severity::warning, "user", "impersonate", &client,
              {{"version", 0u},
               {"source", previous.is_authenticated() ? session_identity(previous) : lumo::json()},
               {"target", session_identity(user)},
               {"foreignContext", client.project() != project}});

        client.reset_session_refresh();
        client.set_user(user);
        client.set_login_state(client_context::login_state::logged_in);
        client.bind_project(project);
        if (services->user_changed) services->user_changed(client);
        result.user = std::move(user);
        ec.clear();
    }
};

struct login_list_entry {
    std::string username;
    std::string realm;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<login_list_entry>) {
        return lumo::serialization::record(field("username", &login_list_entry::username),
                                           field("realm", &login_list_entry::realm));
    }
};

struct login_list_parameter {
    std::optional<std::string> realm;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<login_list_parameter>) {
        return lumo::serialization::record(field("realm", &login_list_parameter::realm));
    }
};

struct login_list_result {
    std::vector<login_list_entry> users;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<login_list_result>) {
        return lumo::serialization::record(field("users", &login_list_result::users));
    }
};

struct login_list_handler {
    services_ptr services;
    using parameter_type = login_list_parameter;
    using result_type = login_list_result;

    awaitable<void> operator()(const api::request_context&, login_list_parameter p, login_list_result& result,
                               std::error_code& ec) const {
        auto realm = choose_realm(manager_of(*services), p.realm);
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        // Named: g++ 12 may end an awaited temporary's life early in a range-for head.
        const std::vector<user_info> users = co_await realm->list_users();
        result.users.reserve(users.size());
        for (const auto& u : users) result.users.push_back({u.username, u.realm});
    }
};

// ------------------------------------------------------------------------------------------------------------------
// Tokens.

struct token_handler {
    services_ptr services;
    using parameter_type = lumo::json;
    using result_type = std::string;

    void operator()(const api::request_context& context, lumo::json data, std::string& result,
                    std::error_code& ec) const {
        std::optional<std::int64_t> lifetime;
        if (!read_lifetime(data, lifetime)) {
            ec = invalid_type;
            return;
        }
        authentication_manager* manager = manager_of(*services);
        if (!manager) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            return;
        }
        const user_info user = context.client->get_user();
        result = manager->create_token(user.realm, user.guid, user.security_token, lifetime);
        audit(*services, records::severity::info, "user", "getToken", context.client.get(),
              {{"version", 0u}, {"lifetime", lifetime ? lumo::json(*lifetime) : lumo::json()}});
    }
};

struct token_for_handler {
    services_ptr services;
    using parameter_type = lumo::json;
    using result_type = std::string;

    awaitable<void> operator()(const api::request_context& context, lumo::json data, std::string& result,
                               std::error_code& ec) const {
        std::optional<std::int64_t> lifetime;
        if (!data.is_object() || !read_lifetime(data, lifetime)) {
            ec = invalid_type;
            co_return;
        }
        object_reader r{data, ec};
        const auto user_id = r.text("user_id", true);
        const auto realm_name = r.text("realm");
        if (ec) co_return;
        const auto guid =
            iosdk::v2::guid::from_string(iosdk::v2::utility::string_view(user_id->data(), user_id->size()));
        if (guid == iosdk::v2::guid::invalid()) {
            ec = invalid_type;
            co_return;
        }
        authentication_manager* manager = manager_of(*services);
        auto realm = choose_realm(manager, realm_name);
        if (!realm) {
            ec = make_error_code(user_errc::invalid_provider);
            co_return;
        }
        const user_info user = co_await realm->get_user(guid, false);
        result = manager->create_token(user.realm, user.guid, user.security_token, lifetime);
        audit(*services, records::severity::info, "user", "getTokenFor", context.client.get(),
              {{"version", 0u},
               {"lifetime", lifetime ? lumo::json(*lifetime) : lumo::json()},
               {"userId", *user_id},
               {"realm", std::string(realm->name())}});
    }
};

}  // namespace account_detail

using namespace account_detail;

void register_account_commands(command_registry& registry, const services_ptr& services) {
    // A project's "user.initialize" offers its configured initial users (the project user commands).
    add(
        registry, "user.initialize", services,
        [](const services_ptr& s) {
            return initialize_handler{s, std::make_shared<users_seen_cache>()};
        },
        false);
    add(registry, "user.add", services, [](const services_ptr& s) { return add_handler{s}; });
    add(registry, "usergroup.add", services, [](const services_ptr& s) { return group_add_handler{s}; });
    add(registry, "user.password_requirements", services,
        [](const services_ptr& s) { return password_requirements_handler{s}; });
    add(registry, "user.realms", services, [](const services_ptr& s) { return realms_handler{s}; });
    add(registry, "user.get", services, [](const services_ptr& s) { return lookup_handler<false>{s}; });
    add(registry, "user.info", services, [](const services_ptr& s) { return lookup_handler<true>{s}; });
    add(registry, "user.token", services, [](const services_ptr& s) { return token_handler{s}; });
    add(registry, "user.token_for", services, [](const services_ptr& s) { return token_for_handler{s}; });
    add_on_projects(registry, "user.impersonate", services,
                    [](const services_ptr& s) { return impersonate_handler{s}; });
    add_on_projects(registry, "user.login_list", services, [](const services_ptr& s) { return login_list_handler{s}; });
}

}  // namespace lumo::kivo::kivoshell3::user
