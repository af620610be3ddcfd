#include <lumo/kivo/user_commands/user_commands.hpp>

#include <chrono>
#include <limits>
#include <typeinfo>

#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/io_value.hpp>
#include <lumo/utils/serialization/members.hpp>

namespace lumo::kivo {

namespace {

std::string qualified(std::string_view realm, std::string_view name) {
    std::string out;
    out.reserve(realm.size() + name.size() + 4);
    out.append("$<").append(realm).append(">:").append(name);
    return out;
}

std::string_view trust_name(iosdk::v2::auth_network_trust_requirement value) {
    using enum iosdk::v2::auth_network_trust_requirement;
    switch (value) {
        case untrusted:
            return "untrusted";
        case untrusted_with_mfa:
            return "untrusted_with_mfa";
        case trusted_skip_mfa:
            return "trusted_skip_mfa";
        case trusted:
            return "trusted";
    }
    throw lumo::serialization::serialization_error(typeid(iosdk::v2::auth_network_trust_requirement));
}

lumo::json data_object(const key_value_map& data) {
    lumo::json out = lumo::json::object();
    for (const auto& [key, value] : data) out[key] = value;
    return out;
}

void write_basic(lumo::json& j, const user_info& user) {
    j["id"] = qualified_name(user);
    j["guid"] = std::string(user.guid.str().c_str(), user.guid.str().size());
    j["realm"] = user.realm;
    j["username"] = user.username;
    j["first_name"] = user.first_name;
    j["middle_name"] = user.middle_name;
    j["last_name"] = user.last_name;
    j["locale_id"] = user.locale_id;
    lumo::json groups = lumo::json::array();
    for (const auto& g : user.groups) groups.push_back(g.name);
    j["groups"] = std::move(groups);
    j["disabled"] = user.disabled;
    j["deactivated"] = user.disabled;
}

}  // namespace

std::string qualified_name(const auth_id& id) { return qualified(id.realm, id.name); }
std::string qualified_name(const user_info& user) { return qualified(user.realm, user.username); }

auth_id parse_qualified_name(std::string_view text) {
    auto whole = [&] { return auth_id(iosdk::v2::guid{}, std::string(text), std::string()); };
    if (text.size() < 4 || text.substr(0, 2) != "$<") return whole();
    const auto end = text.find(">:", 2);
    if (end == std::string_view::npos) return whole();
    return auth_id(iosdk::v2::guid{}, std::string(text.substr(end + 2)), std::string(text.substr(2, end - 2)));
}

void write_basic_user_info(lumo::json& j, const user_info& user) {
    j = lumo::json::object();
    write_basic(j, user);
}

void write_user_info(lumo::json& j, const user_info& user) {
    j = lumo::json::object();
    write_basic(j, user);
    j["password_timestamp"] = user.last_password_change.ticks();
    j["password_expiry_duration"] = user.password_expiry_days;
    j["password_is_expired"] = user.password_is_expired();
    j["auto_logout_duration"] = user.auto_logout_duration > 0 ? lumo::json(user.auto_logout_duration) : lumo::json();
    j["mfa_enabled"] = user.mfa_enabled;
    j["network_trust_requirement"] = std::string(trust_name(user.network_trust_requirement));
    j["data"] = data_object(user.user_data);
    j["group_data"] = data_object(user.group_data);
    j["description"] = user.description;
    j["comment"] = user.description;
    j["missing_recovery_keys"] = user.missing_recovery_keys;
}

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::user {

namespace s = lumo::serialization;

s::read_status read_lookup_parameter(const lumo::json& j, lookup_parameter& target, const char* name_key,
                                     s::deserialization_context& ctx) {
    target = {};
    if (j.is_string()) {
        auto id = parse_qualified_name(j.get_ref<const std::string&>());
        target.name = std::move(id.name);
        if (!id.realm.empty()) target.realm = std::move(id.realm);
        return {};
    }
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    const s::read_status status = s::read_optional_member(j, "realm", target.realm, ctx, s::read_string_value);
    if (!status) return status;
    if (j.contains("guid")) {
        return s::read_member<iosdk::v2::guid>(j, "guid", ctx, [&](const lumo::json& v) -> s::read_status {
            if (!v.is_string()) return s::read_status::invalid_type(s::expected_names::string);
            const auto& text = v.get_ref<const std::string&>();
            const auto guid = iosdk::v2::guid::from_string(iosdk::v2::utility::string_view(text.data(), text.size()));
            // The all-ones guid stands for "no guid" and so for the empty name.
            if (guid.is_invalid() && text != "ffffffff-ffff-ffff-ffff-ffffffffffff")
                return {s::error_reason::invalid_value, {}};
            target.guid = guid;
            return {};
        });
    }
    if (!j.contains(name_key)) return s::missing_member<std::string>(name_key, ctx);
    return s::read_member<std::string>(j, name_key, ctx,
                                       [&](const lumo::json& v) { return s::read_string_value(v, target.name); });
}

s::read_status deserialize(const lumo::json& j, lookup_parameter& target, s::deserialization_context& ctx) {
    return read_lookup_parameter(j, target, "username", ctx);
}

}  // namespace lumo::kivo::kivoshell3::user
