#pragma once

// The server's records of users and groups as the realms deliver them, and the properties handed to a realm
// when a user is created or changed.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/kivo/user_records/user_info.hpp>

namespace lumo::kivo {

class authentication_realm;

// Everything but the groups and the role access, from a realm's record.
void user_info_from_auth_userdata(const authentication_realm& realm, user_info& out,
                                  const iosdk::v2::auth_userdata& record);

// What user creation hands to the realm.
struct user_properties {
    std::int64_t password_validity_duration = 0;  // seconds
    std::string first_name;
    std::string middle_name;
    std::string last_name;
    std::string locale;
    std::string description;
    std::map<std::string, std::string> attributes;
    iosdk::v2::auth_network_trust_requirement network_trust_requirement =
        iosdk::v2::auth_network_trust_requirement::untrusted;
    bool disabled = false;
};

// What a user change hands to the realm; an absent value stays as it is.
struct user_property_changes {
    std::optional<std::string> password;
    std::optional<std::int64_t> password_validity_duration;
    std::optional<std::string> first_name;
    std::optional<std::string> middle_name;
    std::optional<std::string> last_name;
    std::optional<std::string> locale;
    std::optional<std::string> description;
    std::optional<std::map<std::string, std::string>> attributes;
    std::optional<iosdk::v2::auth_network_trust_requirement> network_trust_requirement;
    std::optional<bool> disabled;
    bool keep_security_token = false;
};

struct group_properties {
    iosdk::v2::auth_role_access_map roles;
    std::string description;
    std::map<std::string, std::string> attributes;
};

// A change of a group: absent members stay as they are.
struct group_property_changes {
    std::optional<iosdk::v2::auth_role_access_map> roles;
    std::optional<std::string> description;
    std::optional<std::map<std::string, std::string>> attributes;
};

// Stored key/value data of users and groups of one scope.
class userdata_storage {
public:
    virtual ~userdata_storage() = default;
    // Clears `out` and fills it with the user's rows; a failure goes to `error`, `out` keeping what was read.
    virtual void load_user_data(key_value_map& out, const iosdk::v2::guid& user, std::error_code& error) = 0;
    // The merged data of the groups, the group of higher priority winning.
    virtual void load_group_data(key_value_map& out, std::span<const iosdk::v2::guid> groups,
                                 std::error_code& error) = 0;
};

}  // namespace lumo::kivo
