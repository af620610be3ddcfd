#pragma once

// The "user" and "usergroup" command areas of the server's command tree: logging in and out (password, token,
// relogin, second factor), the second factor's enrolment, tokens, the initial user of a fresh server, user and group
// creation, user lookup, realms and their password rules.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/initial_user/initial_user_manager.hpp>
#include <lumo/kivo/project_files/initial_user_config.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/user_records/user_info.hpp>
#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

class authentication_manager;
class client_context;
class client_project;
class command_registry;
class sqlite_userdata_storage;
namespace api {
class project_services;
}

// "$<realm>:name": the text form of a user or group identity.
std::string qualified_name(const auth_id& id);
std::string qualified_name(const user_info& user);
// Text not in the qualified form is a name without realm; the guid is always nil.
auth_id parse_qualified_name(std::string_view text);

// Where the user commands write a new user's or group's stored data. The store belongs to another subsystem; while
// the server has none, the pointer is null and the data is left out (the audit record still shows it).
class user_data_registry {
public:
    virtual ~user_data_registry() = default;
    virtual void add_realm_user(std::string_view realm, const iosdk::v2::guid& user, std::error_code& error) = 0;
    virtual void set_user_value(const iosdk::v2::guid& user, std::string_view key, const lumo::json& value,
                                std::error_code& error) = 0;
    virtual void delete_user_value(const iosdk::v2::guid& user, std::string_view key, std::error_code& error) = 0;
    virtual void clear_user_data(const iosdk::v2::guid& user, std::error_code& error) = 0;
    virtual void add_realm_group(std::string_view realm, const iosdk::v2::guid& group, std::error_code& error) = 0;
    virtual void set_group_value(const iosdk::v2::guid& group, std::string_view key, const lumo::json& value,
                                 std::int64_t priority, std::error_code& error) = 0;
};

// Writes to the store that `store` gives at the time of the call; without one, every call fails.
std::shared_ptr<user_data_registry> make_user_data_registry(std::function<sqlite_userdata_storage*()> store);

// What the user commands use of the application, or of one project.
struct user_command_services {
    // The server's authentication manager; it exists only once the system realms are loaded, so it is asked for
    // per call. Null: every command that needs a realm answers "unknown realm".
    std::function<authentication_manager*()> manager;
    // Where the audit records go (the server's audit data store).
    std::shared_ptr<records::record_sink> audit;
    // May be null.
    std::shared_ptr<user_data_registry> user_data;
    // The same services of a loaded project (its own manager, records and user data): the login and account
    // commands of its tree use them. Without it, project trees keep their stand-ins for these commands.
    std::function<std::shared_ptr<const user_command_services>(api::project_services&)> for_project;
    // In a project's services: the project itself, which an impersonating session is bound to; null once it is
    // gone. Empty in the server's services.
    std::function<std::shared_ptr<client_project>()> project;
    // Called after a command gave a session another user: the session's item subscriptions are judged again with
    // the new user's rights. May be empty.
    std::function<void(client_context&)> user_changed;
};

// The JSON forms of the user records as command results.
void write_user_info(lumo::json& j, const user_info& user);
void write_basic_user_info(lumo::json& j, const user_info& user);

// What the user commands of a project's tree use of their project. One object serves all commands of a project.
class project_users {
public:
    virtual ~project_users() = default;
    // The project's authentication manager; null while the project has none.
    virtual authentication_manager* manager() const = 0;
    // A copy of the project's initial-user record, taken under the record's lock.
    virtual initial_user_config initial_users() const = 0;
    // Replaces the project's initial users under the record's lock and marks the file for saving.
    virtual void replace_initial_users(initial_user_config::initial_config config) = 0;
    // Where the project's user records go; may be null.
    virtual std::shared_ptr<records::record_sink> audit() const = 0;
    // Lets one initial-user creation of the project run at a time.
    initial_user_manager& initial_user_runs() noexcept { return runs_; }

private:
    initial_user_manager runs_;
};

// The project-tree services of a project; null when the project has none.
using project_users_lookup = std::function<std::shared_ptr<project_users>(api::project_services&)>;

namespace kivoshell3::user {

// A user (or group) named by a qualified name or a bare name, or by an object with "username" (or "groupname") or
// "guid" and an optional "realm". The all-ones guid stands for "no guid".
struct lookup_parameter {
    std::string name;
    iosdk::v2::guid guid = iosdk::v2::guid::invalid();  // invalid: look up by name
    std::optional<std::string> realm;                   // from the object, or the qualified name's realm part
};
// `name_key` is the object member that holds the name.
lumo::serialization::read_status read_lookup_parameter(const lumo::json& j, lookup_parameter& target,
                                                       const char* name_key,
                                                       lumo::serialization::deserialization_context& ctx);
lumo::serialization::read_status deserialize(const lumo::json& j, lookup_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// Registers the server tree's user and group commands of this subsystem.
void register_user_commands(command_registry& registry, user_command_services services);

// Registers the project trees' initial-user commands: `user.initialize` answers the user a fresh project offers,
// `user.create_initial` creates the project's configured groups and users, `user.get_initial` and
// `user.set_initial` read and replace that configuration.
void register_project_user_commands(command_registry& registry, project_users_lookup lookup);

}  // namespace kivoshell3::user

}  // namespace lumo::kivo
