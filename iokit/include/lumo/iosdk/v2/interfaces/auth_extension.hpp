#pragma once

// The interface every authentication realm implements, its completion
// callbacks and its factory. Header-only, like the I/O extension interface
// whose observer, connectivity states and option verdict it reuses.

#include <cstdint>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/auth_requests.hpp>
#include <lumo/iosdk/v2/interfaces/backend_context.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>

namespace lumo::iosdk::v2 {

enum class auth_features : std::uint32_t {
    user_change_password = 1,
    manage_users = 2,
};

namespace interfaces {

// Each callback is completed exactly once when the operation that took it
// returned success, and never when it returned an error.
class async_authentication_callback : public object {
public:
    virtual void complete(const authentication_result& result, const io_error& error) = 0;
};

class async_verify_mfa_otp_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_change_auth_secret_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_create_authentication_user_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_delete_authentication_user_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_modify_authentication_user_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_get_authentication_userdata_callback : public object {
public:
    virtual void complete(const auth_userdata& user, const io_error& error) = 0;
};

class async_list_authentication_userdata_callback : public object {
public:
    virtual void complete(utility::data_view<const auth_userdata> users, const io_error& error) = 0;
};

class async_setup_mfa_otp_callback : public object {
public:
    virtual void complete(const auth_otp_prepare_result& result, const io_error& error) = 0;
};

class async_create_authentication_group_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_delete_authentication_group_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_modify_authentication_group_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_get_authentication_groupdata_callback : public object {
public:
    virtual void complete(const auth_groupdata& group, const io_error& error) = 0;
};

class async_list_authentication_groupdata_callback : public object {
public:
    virtual void complete(utility::data_view<const auth_groupdata> groups, const io_error& error) = 0;
};

class async_assign_to_authentication_group_callback : public object {
public:
    virtual void complete(const io_error& error) = 0;
};

class async_password_requirements_callback : public object {
public:
    virtual void complete(const auth_password_requirements& requirements, const io_error& error) = 0;
};

class auth_extension : public object {
public:
    virtual io_version version() = 0;
    virtual utility::string internal_name() = 0;
    virtual utility::string display_name() = 0;
    virtual utility::string description() = 0;
    virtual utility::enum_bitset<auth_features> features() = 0;

    virtual config::config_template configuration_template() = 0;
    virtual config::verification_result verify_configuration(const config::store& configuration) = 0;
    virtual config::option_issue verify_option(utility::string_view key, const io_value& value) = 0;
    virtual io_error init(const config::store& configuration) = 0;

    virtual io_error start_connecting(io_connection_observer* observer) = 0;
    virtual void add_connectivity_observer(io_connection_observer* observer) = 0;
    virtual void remove_connectivity_observer(io_connection_observer* observer) = 0;
    virtual io_error connect() = 0;
    virtual void disconnect() = 0;

    virtual io_error authenticate(utility::string_view username, utility::string_view password,
                                  utility::string_view recovery_key,
                                  const object_ptr<async_authentication_callback>& callback) = 0;
    virtual io_error verify_mfa_otp(utility::string_view mfa_id, utility::string_view code,
                                    const object_ptr<async_verify_mfa_otp_callback>& callback) = 0;
    virtual io_error change_auth_secret(utility::string_view username, utility::string_view current_password,
                                        utility::string_view new_password,
                                        const object_ptr<async_change_auth_secret_callback>& callback) = 0;
    virtual io_error create_user(utility::string_view username, utility::string_view password,
                                 const auth_user_creation& user,
                                 const object_ptr<async_create_authentication_user_callback>& callback) = 0;
    virtual io_error delete_user(guid user, const object_ptr<async_delete_authentication_user_callback>& callback) = 0;
    virtual io_error modify_user(guid user, const auth_user_modification& modification,
                                 const object_ptr<async_modify_authentication_user_callback>& callback) = 0;
    virtual io_error get_user_by_name(utility::string_view username,
                                      const object_ptr<async_get_authentication_userdata_callback>& callback) = 0;
    virtual io_error get_user_by_guid(guid user,
                                      const object_ptr<async_get_authentication_userdata_callback>& callback) = 0;
    virtual io_error list_users(const object_ptr<async_list_authentication_userdata_callback>& callback) = 0;
    virtual io_error reset_mfa(guid user, const object_ptr<async_modify_authentication_user_callback>& callback) = 0;
    // Never called by the server; a realm answers auth_errc::not_supported.
    virtual io_error mfa_reserved_1() = 0;
    virtual io_error setup_mfa_otp(guid user, const object_ptr<async_setup_mfa_otp_callback>& callback) = 0;
    // Never called by the server; a realm answers auth_errc::not_supported.
    virtual io_error mfa_reserved_2() = 0;
    virtual io_error create_group(utility::string_view groupname, const auth_group_creation& group,
                                  const object_ptr<async_create_authentication_group_callback>& callback) = 0;
    virtual io_error delete_group(guid group,
                                  const object_ptr<async_delete_authentication_group_callback>& callback) = 0;
    virtual io_error modify_group(guid group, const auth_group_modification& modification,
                                  const object_ptr<async_modify_authentication_group_callback>& callback) = 0;
    virtual io_error get_group_by_name(utility::string_view groupname,
                                       const object_ptr<async_get_authentication_groupdata_callback>& callback) = 0;
    virtual io_error get_group_by_guid(guid group,
                                       const object_ptr<async_get_authentication_groupdata_callback>& callback) = 0;
    virtual io_error list_groups(const object_ptr<async_list_authentication_groupdata_callback>& callback) = 0;
    virtual io_error assign_user_to_group(
        guid group, utility::data_view<const guid> users,
        const object_ptr<async_assign_to_authentication_group_callback>& callback) = 0;
    virtual io_error assign_group_to_group(
        guid group, utility::data_view<const guid> members,
        const object_ptr<async_assign_to_authentication_group_callback>& callback) = 0;
    virtual io_error remove_user_from_group(
        guid group, utility::data_view<const guid> users,
        const object_ptr<async_assign_to_authentication_group_callback>& callback) = 0;
    virtual io_error remove_group_from_group(
        guid group, utility::data_view<const guid> members,
        const object_ptr<async_assign_to_authentication_group_callback>& callback) = 0;
    virtual io_error password_requirements(const object_ptr<async_password_requirements_callback>& callback) = 0;
    // Returned directly; empty when the realm has no recovery keys.
    virtual utility::array<utility::string> generate_recovery_keys(utility::string_view user_guid) = 0;
};

using create_auth_realm_instance2_function = void(auth_extension** out, backend_context* context, io_error* error);

}  // namespace interfaces
}  // namespace lumo::iosdk::v2
