// "user.set" and "user.del": changing and deleting a realm's user, with the user data store and the audit pictures.

#include <algorithm>
#include <limits>
#include <typeinfo>
#include <utility>

#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/serialization/io_value.hpp>

#include "admin_detail.hpp"

namespace lumo::kivo::kivoshell3::user {

namespace s = lumo::serialization;

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t max_expiry_days = 3650;

// Reads one member when present; a failure gets the member's frame.
template <class Read>
s::read_status read_member(const lumo::json& object, const char* key, s::deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    const auto status = read(*it);
    if (!status) ctx.push_member_error(status.reason, key, typeid(void), status.expected, it->type_name(), nullptr);
    return status;
}

template <class T>
s::read_status read_value(const lumo::json& j, T& target) {
    s::deserialization_context inner;
    return s::deserialize(j, target, inner);
}

// Absent or null: unchanged.
template <class T>
auto optional_reader(std::optional<T>& target) {
    return [&target](const lumo::json& j) -> s::read_status {
        if (j.is_null()) return {};
        T value{};
        const auto status = read_value(j, value);
        if (status) target = std::move(value);
        return status;
    };
}

// Absent: unchanged; null: cleared; a value: set.
template <class T>
auto nullable_reader(std::optional<std::optional<T>>& target) {
    return [&target](const lumo::json& j) -> s::read_status {
        if (j.is_null()) {
            target.emplace();
            return {};
        }
        T value{};
        const auto status = read_value(j, value);
        if (status) target.emplace(std::move(value));
        return status;
    };
}

s::read_status read_trust(const lumo::json& j, std::optional<iosdk::v2::auth_network_trust_requirement>& target) {
    if (j.is_null()) return {};
    static constexpr const char* names[] = {"untrusted", "untrusted_with_mfa", "trusted_skip_mfa", "trusted"};
    if (!j.is_string()) return s::read_status::invalid_type(s::expected_names::string);
    for (int i = 0; i < 4; ++i)
        if (j.get_ref<const std::string&>() == names[i]) {
            target = static_cast<iosdk::v2::auth_network_trust_requirement>(i);
            return {};
        }
    return {s::error_reason::invalid_value, {}};
}

s::read_status read_data(const lumo::json& j,
                         std::optional<std::vector<std::pair<std::string, iosdk::v2::io_value>>>& target) {
    if (j.is_null()) return {};
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    target.emplace();
    for (const auto& [key, value] : j.items()) {
        iosdk::v2::io_value v;
        if (!value.is_null()) {
            const auto status = read_value(value, v);
            if (!status) return status;
        }
        target->emplace_back(key, std::move(v));
    }
    return {};
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The days of validity as seconds, saturating instead of overflowing.
std::int64_t expiry_seconds(std::int64_t days) {
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(days, seconds_per_day, &seconds))
        return days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return seconds;
}

user_audit_record picture_of(const user_info& user, std::string_view realm, sqlite_userdata_storage* store) {
    user_audit_record r;
    r.realm = std::string(realm);
    r.username = user.username;
    r.first_name = unless_empty(user.first_name);
    r.middle_name = unless_empty(user.middle_name);
    r.last_name = unless_empty(user.last_name);
    r.locale = unless_empty(user.locale_id);
    r.description = unless_empty(user.description);
    r.password_expiry_duration = expiry_seconds(user.password_expiry_days);
    r.password_force_expired = user.password_is_expired();
    r.auto_logout_duration = user.auto_logout_duration;
    r.disabled = user.disabled;
    r.groups = user.group_guids();
    if (store) {
        std::error_code ignored;  // a failed read leaves the picture without data
        r.data = store->load_user_data(user.guid, ignored);
    }
    return r;
}

}  // namespace

s::read_status deserialize(const lumo::json& j, set_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    target = {};
    const auto it = j.find("username");
    if (it == j.end()) {
        ctx.push_member_error(s::error_reason::missing_struct_member, "username", typeid(std::string), {}, {}, nullptr);
        return {s::error_reason::missing_struct_member, {}};
    }
    s::read_status status =
        read_member(j, "username", ctx, [&](const lumo::json& v) { return read_value(v, target.username); });
    const auto next = [&](const char* key, auto&& read) {
        if (status) status = read_member(j, key, ctx, read);
    };
    next("realm", optional_reader(target.realm));
    next("first_name", nullable_reader(target.first_name));
    next("middle_name", nullable_reader(target.middle_name));
    next("last_name", nullable_reader(target.last_name));
    next("locale_id", optional_reader(target.locale_id));
    next("password", optional_reader(target.password));
    next("password_expiry_duration", optional_reader(target.password_expiry_duration));
    next("password_force_expired", optional_reader(target.password_force_expired));
    next("network_trust_requirement",
         [&](const lumo::json& v) { return read_trust(v, target.network_trust_requirement); });
    next("auto_logout_duration", nullable_reader(target.auto_logout_duration));
    next("disabled", optional_reader(target.disabled));
    next("comment", nullable_reader(target.comment));
    next("groups", optional_reader(target.groups));
    next("data", [&](const lumo::json& v) { return read_data(v, target.data); });
    std::optional<bool> keep;
    next("keep_security_token", optional_reader(keep));
    target.keep_security_token = keep.value_or(false);
    next("mfa_enabled", optional_reader(target.mfa_enabled));
    return status ? status : s::read_status{status.reason, s::expected_names::object};
}

void to_json(lumo::json& j, const user_audit_record& r) {
    const auto text = [](const std::optional<std::string>& v) { return v ? lumo::json(*v) : lumo::json(); };
    lumo::json groups = lumo::json::array();
    for (const auto& g : r.groups) groups.push_back(admin_detail::guid_text(g));
    lumo::json data = lumo::json::object();
    for (const auto& [key, value] : r.data) data[key] = value;
    j = {{"autoLogoutDuration", r.auto_logout_duration ? lumo::json(*r.auto_logout_duration) : lumo::json()},
         {"data", std::move(data)},
         {"description", text(r.description)},
         {"disabled", r.disabled},
         {"firstName", text(r.first_name)},
         {"groups", std::move(groups)},
         {"lastName", text(r.last_name)},
         {"locale", text(r.locale)},
         {"middleName", text(r.middle_name)},
         {"passwordExpiryDuration", r.password_expiry_duration},
         {"passwordForceExpired", r.password_force_expired},
         {"realm", r.realm},
         {"username", r.username}};
}

}  // namespace lumo::kivo::kivoshell3::user

namespace lumo::kivo::kivoshell3::usergroup {

namespace s = lumo::serialization;

s::read_status deserialize(const lumo::json& j, lookup_parameter& target, s::deserialization_context& ctx) {
    return user::read_lookup_parameter(j, target, "groupname", ctx);
}

void to_json(lumo::json& j, const group_audit_record& r) {
    lumo::json members = lumo::json::array();
    for (const auto& g : r.member_groups) members.push_back(admin_detail::guid_text(g));
    lumo::json data = lumo::json::object();
    for (const auto& [key, value, priority] : r.data) {
        lumo::json v;
        if (!value.empty()) v = value;
        data[key] = {{"priority", priority}, {"value", std::move(v)}};
    }
    j = {{"data", std::move(data)},
         {"description", r.description ? lumo::json(*r.description) : lumo::json()},
         {"groupname", r.groupname},
         {"memberGroups", std::move(members)},
         {"realm", r.realm}};
}

}  // namespace lumo::kivo::kivoshell3::usergroup

namespace lumo::kivo::kivoshell3::admin_detail {

using namespace user;

void write_audit(const admin_scope& scope, const api::request_context& request, std::string type, std::string sub_type,
                 lumo::json data) {
    const auto sink = scope.audit ? scope.audit() : nullptr;
    if (!sink) return;
    records::caller_identity caller;
    const auto* client = request.client.get();
    if (client) {
        const auto acting = client->get_user();
        if (acting.is_authenticated()) caller.user = qualified_name(acting);
        caller.trusted = client->is_trusted();
    }
    records::create_log_record(sink, records::severity::info, std::move(type), std::move(sub_type),
                               client ? &caller : nullptr, std::move(data));
}

boost::asio::awaitable<void> user_set_handler::operator()(const api::request_context& request, set_parameter p,
                                                          api::no_result_t&, std::error_code& ec) const {
    if (p.password_expiry_duration && *p.password_expiry_duration > max_expiry_days) {
        ec = make_error_code(user_errc::invalid_password_expiry_duration);
        co_return;
    }
    auto* store = scope.user_data ? scope.user_data() : nullptr;
    const auto realm = choose_realm(scope.manager, p.realm);
    if (!realm) {
        ec = make_error_code(user_errc::invalid_provider);
        co_return;
    }
    const std::string realm_name(realm->name());
    const user_info user = co_await realm->get_user_by_name(p.username, false);
    const user_audit_record old_picture = picture_of(user, realm_name, store);

    std::vector<iosdk::v2::guid> new_groups;
    if (p.groups)
        for (const auto& name : *p.groups) {
            const auto group = co_await realm->get_group_data_by_name(name);
            new_groups.push_back(group.guid());
        }

    user_property_changes changes;
    changes.password = p.password;
    if (p.password_expiry_duration) changes.password_validity_duration = expiry_seconds(*p.password_expiry_duration);
    const auto clearable = [](const std::optional<std::optional<std::string>>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return v->value_or(std::string());
    };
    changes.first_name = clearable(p.first_name);
    changes.middle_name = clearable(p.middle_name);
    changes.last_name = clearable(p.last_name);
    changes.locale = p.locale_id;
    changes.description = clearable(p.comment);
    std::map<std::string, std::string> attributes;
    if (p.auto_logout_duration && *p.auto_logout_duration)
        attributes["autoLogoutDuration"] = std::to_string(**p.auto_logout_duration);
    if (p.password_force_expired)
        attributes["passwordForceExpired"] = std::string(*p.password_force_expired ? "true" : "false");
    if (!attributes.empty()) changes.attributes = std::move(attributes);
    changes.network_trust_requirement = p.network_trust_requirement;
    changes.disabled = p.disabled;
    changes.keep_security_token = p.keep_security_token;
    co_await realm->modify_user(user.guid, std::move(changes));

    if (p.mfa_enabled && !*p.mfa_enabled) co_await realm->reset_mfa(user.guid);

    if (p.groups) {
        auto present = user.group_guids();
        auto wanted = new_groups;
        std::sort(present.begin(), present.end(), guid_before);
        std::sort(wanted.begin(), wanted.end(), guid_before);
        std::vector<iosdk::v2::guid> leave, join;
        std::set_difference(present.begin(), present.end(), wanted.begin(), wanted.end(), std::back_inserter(leave),
                            guid_before);
        std::set_difference(wanted.begin(), wanted.end(), present.begin(), present.end(), std::back_inserter(join),
                            guid_before);
        const std::vector<iosdk::v2::guid> only_user(1, user.guid);
        for (const auto& g : leave) co_await realm->remove_user_from_group(g, only_user);
        for (const auto& g : join) co_await realm->assign_user_to_group(g, only_user);
    }

    if (p.data && store) {
        const auto* manager = scope.manager ? scope.manager() : nullptr;
        const auto warn = [&](std::string_view key, const std::error_code& e) {
            if (!manager || !manager->logger()) return;
            if (key.empty())
                manager->logger()->warn(
                    "Unable to add user to userdata storage.\n  username(): {}\n  guid(): {}\n  error_code(): {}:{}",
                    p.username, guid_text(user.guid), e.category().name(), e.value());
            else
                manager->logger()->warn(
                    "Unable to change userdata entry.\n  username(): {}\n  guid(): {}\n  key(): {}\n  error_code(): "
                    "{}:{}",
                    p.username, guid_text(user.guid), key, e.category().name(), e.value());
        };
        std::error_code e;
        store->add_realm_user(realm_name, user.guid, e);
        if (e) {
            warn(std::string_view(), e);
        } else {
            for (const auto& [key, value] : *p.data) {
                if (value.empty())
                    store->delete_user_value(user.guid, key, e);
                else
                    store->set_user_value(user.guid, key, value, e);
                if (e) warn(key, e);
            }
        }
    }

    user_audit_record new_picture = old_picture;
    const auto given_or_old = [](const std::optional<std::optional<std::string>>& given,
                                 const std::optional<std::string>& old) -> std::optional<std::string> {
        if (!given) return old;
        return *given && !(*given)->empty() ? *given : std::nullopt;
    };
    new_picture.first_name = given_or_old(p.first_name, old_picture.first_name);
    new_picture.middle_name = given_or_old(p.middle_name, old_picture.middle_name);
    new_picture.last_name = given_or_old(p.last_name, old_picture.last_name);
    new_picture.description = given_or_old(p.comment, old_picture.description);
    if (p.locale_id) new_picture.locale = unless_empty(*p.locale_id);
    if (p.password_expiry_duration) new_picture.password_expiry_duration = expiry_seconds(*p.password_expiry_duration);
    if (p.password_force_expired) new_picture.password_force_expired = *p.password_force_expired;
    if (p.auto_logout_duration)
        new_picture.auto_logout_duration = p.auto_logout_duration->value_or(std::numeric_limits<std::int64_t>::max());
    if (p.disabled) new_picture.disabled = *p.disabled;
    if (p.groups) new_picture.groups = new_groups;
    if (p.data)
        for (const auto& [key, value] : *p.data) {
            if (value.empty())
                new_picture.data.erase(key);
            else
                new_picture.data.insert_or_assign(key, value);
        }

    // The password itself never reaches the record: only that it changed.
    lumo::json changed_keys = lumo::json::array();
    if (p.password) changed_keys.push_back("password");
    lumo::json old_json, new_json;
    to_json(old_json, old_picture);
    to_json(new_json, new_picture);
    write_audit(scope, request, "user", "modify",
                {{"configStoreChangedKeys", std::move(changed_keys)},
                 {"newObject", std::move(new_json)},
                 {"oldObject", std::move(old_json)},
                 {"version", 0u}});
    ec.clear();
}

boost::asio::awaitable<void> user_del_handler::operator()(const api::request_context& request, lookup_parameter p,
                                                          api::no_result_t&, std::error_code& ec) const {
    auto* store = scope.user_data ? scope.user_data() : nullptr;
    const auto realm = choose_realm(scope.manager, p.realm);
    if (!realm) {
        ec = make_error_code(authentication_manager_errc::unknown_realm);
        co_return;
    }
    user_info user;
    if (p.guid.is_invalid()) {
        user = co_await realm->get_user_by_name(p.name, false);
        co_await realm->delete_user(user.guid);
    } else {
        user = co_await realm->get_user(p.guid, false);
        co_await realm->delete_user(p.guid);
    }
    // The data keys are read for the picture before the registration (and so the keys) goes.
    const user_audit_record picture = picture_of(user, realm->name(), store);
    if (store) {
        std::error_code ignored;
        store->remove_realm_user(user.guid, ignored);
    }
    lumo::json object;
    to_json(object, picture);
    write_audit(scope, request, "user", "delete",
                {{"deletedObjects", lumo::json::array({std::move(object)})}, {"version", 0u}});
    ec.clear();
}

}  // namespace lumo::kivo::kivoshell3::admin_detail

namespace lumo::kivo::kivoshell3::admin_detail {

boost::asio::awaitable<void> group_get_handler::operator()(const api::request_context&, usergroup::lookup_parameter p,
                                                           usergroup::listed_group& result, std::error_code& ec) const {
    auto* manager = scope.manager ? scope.manager() : nullptr;
    if (!manager) {
        ec = make_error_code(usergroup_errc::not_found);
        co_return;
    }
    if (p.realm) {
        const auto realm = manager->find_realm(*p.realm);
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        try {
            iosdk::v2::auth_groupdata record;
            if (p.guid.is_invalid())
                record = co_await realm->get_group_data_by_name(p.name);
            else
                record = co_await realm->get_group_data(p.guid);
            result = to_listed_group(record, *realm);
        } catch (const std::system_error& e) {
            ec = e.code();
        }
        co_return;
    }
    if (p.name.empty() && p.guid.is_invalid()) {
        ec = make_error_code(usergroup_errc::not_found);
        co_return;
    }
    // Every realm in turn; a realm that fails is passed over.
    for (const auto& realm : manager->realms()) {
        iosdk::v2::auth_groupdata record;
        bool found = false;
        try {
            if (p.guid.is_invalid())
                record = co_await realm->get_group_data_by_name(p.name);
            else
                record = co_await realm->get_group_data(p.guid);
            found = true;
        } catch (...) {}
        if (!found) continue;
        result = to_listed_group(record, *realm);
        co_return;
    }
    ec = make_error_code(usergroup_errc::not_found);
}

boost::asio::awaitable<void> group_del_handler::operator()(const api::request_context& request,
                                                           usergroup::lookup_parameter p, api::no_result_t&,
                                                           std::error_code& ec) const {
    auto* store = scope.user_data ? scope.user_data() : nullptr;
    const auto realm = choose_realm(scope.manager, p.realm);
    if (!realm) {
        ec = make_error_code(authentication_manager_errc::unknown_realm);
        co_return;
    }
    iosdk::v2::auth_groupdata record;
    if (p.guid.is_invalid())
        record = co_await realm->get_group_data_by_name(p.name);
    else
        record = co_await realm->get_group_data(p.guid);
    co_await realm->delete_group(record.guid());
    usergroup::group_audit_record picture;
    picture.realm = std::string(realm->name());
    picture.groupname = std::string(record.groupname().data(), record.groupname().size());
    const std::string description(record.description().data(), record.description().size());
    if (!description.empty()) picture.description = description;
    for (const auto& member : record.members()) picture.member_groups.push_back(member);
    if (store) {
        // Failures of the store are dropped: the group is already gone from its realm.
        std::error_code ignored;
        for (auto& [key, entry] : store->load_group_entries(record.guid(), ignored))
            picture.data.emplace_back(key, entry.value, entry.priority);
        std::sort(picture.data.begin(), picture.data.end(),
                  [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        store->remove_realm_group(record.guid(), ignored);
    }
    lumo::json object;
    usergroup::to_json(object, picture);
    write_audit(scope, request, "usergroup", "delete",
                {{"deletedObjects", lumo::json::array({std::move(object)})}, {"version", 0u}});
    ec.clear();
}

}  // namespace lumo::kivo::kivoshell3::admin_detail
