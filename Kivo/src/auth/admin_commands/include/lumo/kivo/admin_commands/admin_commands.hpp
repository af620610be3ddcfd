#pragma once

// The administrator's listings of the "user" and "usergroup" areas: `user.list` and `usergroup.list` in the server's
// tree and in every project's tree, filtered, sorted and paged by the shared list machine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/list_query/list_query.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>
#include <lumo/kivo/user_records/user_info.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

class authentication_manager;
class command_registry;
class sqlite_userdata_storage;

namespace kivoshell3 {

// Errors of the "usergroup" area ("lumo:kivo:api:usergroup").
enum class usergroup_errc : int { success = 0, not_found = 1, already_exists = 2, invalid_provider = 3 };
const std::error_category& usergroup_error_category() noexcept;
std::error_code make_error_code(usergroup_errc e) noexcept;

}  // namespace kivoshell3

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::usergroup_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::user {

// "filter", "sort", "limit", "offset" and "realm" of one object.
struct list_parameter {
    filter_parameters list;
    std::optional<std::string> realm;
};
lumo::serialization::read_status deserialize(const lumo::json& j, list_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// A listed user (pointing into the realm's list, which outlives the filter and sort) with its qualified name,
// which the "id" column filters and sorts on. Small, so filter and sort move pointers, not user records.
struct listed_user {
    user_info* user = nullptr;
    std::string id;
};
const list_members<listed_user>& user_list_members();

struct list_result {
    std::int64_t total_count = 0;
    std::vector<user_info> users;
};
void to_json(lumo::json& j, const list_result& value);

// Filter, sort and page of a realm's users, in the realm's order.
list_result list_page(std::vector<user_info> users, const filter_parameters& parameters);

// "user.set": absent members change nothing; the nullable ones clear on null.
struct set_parameter {
    std::string username;
    std::optional<std::string> realm;
    std::optional<std::optional<std::string>> first_name;
    std::optional<std::optional<std::string>> middle_name;
    std::optional<std::optional<std::string>> last_name;
    std::optional<std::string> locale_id;
    std::optional<std::string> password;
    std::optional<std::int64_t> password_expiry_duration;  // days
    std::optional<bool> password_force_expired;
    std::optional<iosdk::v2::auth_network_trust_requirement> network_trust_requirement;
    std::optional<std::optional<std::int64_t>> auto_logout_duration;
    std::optional<bool> disabled;
    std::optional<std::optional<std::string>> comment;
    std::optional<std::vector<std::string>> groups;
    // Keys in the order given; an empty value deletes the key.
    std::optional<std::vector<std::pair<std::string, iosdk::v2::io_value>>> data;
    bool keep_security_token = false;
    std::optional<bool> mfa_enabled;
};
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// "user.del" takes the user command area's `lookup_parameter`.

// The picture of a user in the audit records of user changes and deletions (camelCase keys, every member
// written, absent ones as null). Never holds a password.
struct user_audit_record {
    std::string realm;
    std::string username;
    std::optional<std::string> first_name;
    std::optional<std::string> middle_name;
    std::optional<std::string> last_name;
    std::optional<std::string> locale;
    std::int64_t password_expiry_duration = 0;  // seconds
    bool password_force_expired = false;
    std::optional<std::int64_t> auto_logout_duration;
    bool disabled = false;
    std::optional<std::string> description;
    std::vector<iosdk::v2::guid> groups;
    key_value_map data;
};
void to_json(lumo::json& j, const user_audit_record& value);

}  // namespace lumo::kivo::kivoshell3::user

namespace lumo::kivo::kivoshell3::usergroup {

// A listed group: what its JSON form shows.
struct listed_group {
    std::string guid;
    std::string groupname;
    std::string realm;
    std::string description;
    std::vector<std::string> member_groups;  // names
    std::string id;                          // qualified name
};
const list_members<listed_group>& group_list_members();

using list_parameter = user::list_parameter;

struct list_result {
    std::int64_t total_count = 0;
    std::vector<listed_group> usergroups;
};
void to_json(lumo::json& j, const listed_group& value);
void to_json(lumo::json& j, const list_result& value);

list_result list_page(std::vector<listed_group> groups, const filter_parameters& parameters);

// "usergroup.get" and "usergroup.del": a (qualified) name, or an object with "groupname" or "guid" and an optional
// "realm".
struct lookup_parameter : user::lookup_parameter {};
lumo::serialization::read_status deserialize(const lumo::json& j, lookup_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// "usergroup.set": absent members change nothing.
struct set_parameter {
    std::string groupname;
    std::optional<std::string> realm;
    std::optional<std::vector<std::string>> member_groups;  // the complete new list, by name
    // Entries to set in the order given (key, value, priority); an empty value removes the key.
    std::optional<std::vector<std::tuple<std::string, iosdk::v2::io_value, std::int64_t>>> data;
    std::optional<std::optional<std::string>> comment;  // null clears the description
};
lumo::serialization::read_status deserialize(const lumo::json& j, set_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// The picture of a group in the audit records of its changes and its deletion.
struct group_audit_record {
    std::string realm;
    std::string groupname;
    std::vector<iosdk::v2::guid> member_groups;
    std::vector<std::tuple<std::string, iosdk::v2::io_value, std::int64_t>> data;  // key, value, priority
    std::optional<std::string> description;
};
void to_json(lumo::json& j, const group_audit_record& value);

}  // namespace lumo::kivo::kivoshell3::usergroup

namespace lumo::kivo {

// What the commands of one tree work on. The manager is asked for per call (the server's exists once the system
// realms are loaded); the user data store and the audit sink may be null.
struct admin_scope {
    std::function<authentication_manager*()> manager;
    std::function<sqlite_userdata_storage*()> user_data;
    std::function<std::shared_ptr<records::record_sink>()> audit;
};

void register_admin_commands(command_registry& registry, admin_scope server,
                             std::function<admin_scope(api::project_services&)> project);

}  // namespace lumo::kivo
