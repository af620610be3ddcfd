#pragma once

// The records of users and groups as the server keeps them: what a realm delivers, what a client's session holds and
// what access checks read. They sit low in the layering because the client context and the API framework read them,
// and the authentication manager fills them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>

namespace lumo::kivo {

// Identity of a user or a group: guid, name and the realm it belongs to.
struct auth_id {
    iosdk::v2::guid guid;
    std::string name;
    std::string realm;

    auth_id() = default;
    auth_id(iosdk::v2::guid g, std::string n, std::string r) : guid(g), name(std::move(n)), realm(std::move(r)) {}
    const iosdk::v2::guid& get_guid() const noexcept { return guid; }

    friend bool operator==(const auth_id&, const auth_id&) = default;
};

struct user_group_info {
    auth_id identity;
    std::string description;
    iosdk::v2::auth_role_access_map roles;
    std::vector<iosdk::v2::guid> groups_direct;
    std::vector<iosdk::v2::guid> members;
};

// Stored user or merged group data: key to value, values as the user data store reads them back.
using key_value_map = std::map<std::string, iosdk::v2::io_value, std::less<>>;

inline constexpr std::int64_t ticks_per_day = 864000000000;  // 100 ns ticks

struct user_info {
    iosdk::v2::guid guid;
    std::string username;
    std::string realm;
    std::string first_name;
    std::string middle_name;
    std::string last_name;
    std::string locale_id;
    std::vector<auth_id> groups;
    bool disabled = true;
    iosdk::v2::io_timestamp last_password_change;
    std::int64_t password_expiry_days = 0;
    std::int64_t auto_logout_duration = 0;
    std::string security_token;
    std::string description;
    iosdk::v2::auth_network_trust_requirement network_trust_requirement =
        iosdk::v2::auth_network_trust_requirement::untrusted;
    bool mfa_enabled = false;
    iosdk::v2::auth_role_access_map roles;
    key_value_map user_data;
    key_value_map group_data;
    bool missing_recovery_keys = false;

    bool is_authenticated() const noexcept { return !username.empty(); }

    // No recorded change counts as expired; a non-positive validity never expires. An expiry beyond the
    // signed 64-bit tick range never comes.
    bool password_is_expired(std::int64_t now_ticks) const noexcept {
        const std::int64_t changed = last_password_change.ticks();
        if (changed <= 0) return true;
        if (password_expiry_days <= 0) return false;
        std::int64_t span = 0;
        std::int64_t end = 0;
        if (__builtin_mul_overflow(password_expiry_days, ticks_per_day, &span) ||
            __builtin_add_overflow(changed, span, &end))
            return false;
        return end < now_ticks;
    }
    bool password_is_expired() const noexcept { return password_is_expired(iosdk::v2::io_timestamp::now().ticks()); }
    std::vector<iosdk::v2::guid> group_guids() const {
        std::vector<iosdk::v2::guid> out;
        out.reserve(groups.size());
        for (const auto& g : groups) out.push_back(g.guid);
        return out;
    }
};

}  // namespace lumo::kivo
