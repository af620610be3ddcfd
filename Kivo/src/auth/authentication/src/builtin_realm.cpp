#include <lumo/kivo/authentication/builtin_realm.hpp>

#include <array>

#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
namespace ifc = iosdk::v2::interfaces;

namespace {

v2::auth_groupdata make_group(const char* guid, const char* name, const char* description) {
    v2::auth_groupdata g;
    g.guid(v2::guid::from_string(guid));
    g.groupname(name);
    g.description(description);
    return g;
}

v2::io_error not_supported() { return v2::make_io_error(v2::auth_errc::not_supported); }

class builting_authentication_realm final : public v2::make_object_implementation<ifc::auth_extension> {
public:
    v2::io_version version() override { return v2::io_version{1, 0, 0, 0}; }
    v2::utility::string internal_name() override { return v2::utility::string("internal"); }
    v2::utility::string display_name() override { return v2::utility::string("Internal Authentication Realm"); }
    v2::utility::string description() override {
        return v2::utility::string(
            "Authentication realm that provides the built-in groups of Velmo Server. Doesn't actually support "
            "authentication.");
    }
    v2::utility::enum_bitset<v2::auth_features> features() override { return {}; }
    v2::config::config_template configuration_template() override { return {}; }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }
    v2::io_error init(const v2::config::store&) override { return {}; }
    v2::io_error start_connecting(ifc::io_connection_observer* observer) override {
        if (observer) observer->state_changed(v2::connectivity_state::connected);
        return {};
    }
    void add_connectivity_observer(ifc::io_connection_observer* observer) override {
        if (observer) observer->state_changed(v2::connectivity_state::connected);
    }
    void remove_connectivity_observer(ifc::io_connection_observer*) override {}
    v2::io_error connect() override { return {}; }
    void disconnect() override {}

    v2::io_error authenticate(v2::utility::string_view, v2::utility::string_view, v2::utility::string_view,
                              const ifc::object_ptr<ifc::async_authentication_callback>&) override {
        return not_supported();
    }
    v2::io_error verify_mfa_otp(v2::utility::string_view, v2::utility::string_view,
                                const ifc::object_ptr<ifc::async_verify_mfa_otp_callback>&) override {
        return v2::make_io_error(v2::io_errc::not_supported);
    }
    v2::io_error change_auth_secret(v2::utility::string_view, v2::utility::string_view, v2::utility::string_view,
                                    const ifc::object_ptr<ifc::async_change_auth_secret_callback>&) override {
        return not_supported();
    }
    v2::io_error create_user(v2::utility::string_view, v2::utility::string_view, const v2::auth_user_creation&,
                             const ifc::object_ptr<ifc::async_create_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error delete_user(v2::guid,
                             const ifc::object_ptr<ifc::async_delete_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error modify_user(v2::guid, const v2::auth_user_modification&,
                             const ifc::object_ptr<ifc::async_modify_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error get_user_by_name(v2::utility::string_view,
                                  const ifc::object_ptr<ifc::async_get_authentication_userdata_callback>&) override {
        return not_supported();
    }
    v2::io_error get_user_by_guid(v2::guid,
                                  const ifc::object_ptr<ifc::async_get_authentication_userdata_callback>&) override {
        return not_supported();
    }
    v2::io_error list_users(const ifc::object_ptr<ifc::async_list_authentication_userdata_callback>& cb) override {
        if (cb) cb->complete({}, v2::io_error{});
        return {};
    }
    v2::io_error reset_mfa(v2::guid, const ifc::object_ptr<ifc::async_modify_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error mfa_reserved_1() override { return not_supported(); }
    v2::io_error setup_mfa_otp(v2::guid, const ifc::object_ptr<ifc::async_setup_mfa_otp_callback>&) override {
        return not_supported();
    }
    v2::io_error mfa_reserved_2() override { return not_supported(); }
    v2::io_error create_group(v2::utility::string_view, const v2::auth_group_creation&,
                              const ifc::object_ptr<ifc::async_create_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error delete_group(v2::guid,
                              const ifc::object_ptr<ifc::async_delete_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error modify_group(v2::guid, const v2::auth_group_modification&,
                              const ifc::object_ptr<ifc::async_modify_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error get_group_by_name(
        v2::utility::string_view name,
        const ifc::object_ptr<ifc::async_get_authentication_groupdata_callback>& cb) override {
        for (const auto& g : builtin_groups()) {
            if (g.groupname() == name) {
                cb->complete(g, {});
                return {};
            }
        }
        cb->complete(v2::auth_groupdata{}, v2::make_io_error(v2::auth_errc::group_not_found));
        return {};
    }
    v2::io_error get_group_by_guid(
        v2::guid id, const ifc::object_ptr<ifc::async_get_authentication_groupdata_callback>& cb) override {
        for (const auto& g : builtin_groups()) {
            if (g.guid() == id) {
                cb->complete(g, {});
                return {};
            }
        }
        cb->complete(v2::auth_groupdata{}, v2::make_io_error(v2::auth_errc::group_not_found));
        return {};
    }
    v2::io_error list_groups(const ifc::object_ptr<ifc::async_list_authentication_groupdata_callback>& cb) override {
        const auto groups = builtin_groups();
        cb->complete(v2::utility::data_view<const v2::auth_groupdata>(groups.data(), groups.size()), {});
        return {};
    }
    v2::io_error assign_user_to_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error assign_group_to_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error remove_user_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error remove_group_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error password_requirements(const ifc::object_ptr<ifc::async_password_requirements_callback>&) override {
        return not_supported();
    }
    v2::utility::array<v2::utility::string> generate_recovery_keys(v2::utility::string_view) override { return {}; }
};

}  // namespace

std::span<const v2::auth_groupdata> builtin_groups() {
    static const std::array<v2::auth_groupdata, 5> groups{
        make_group("87ec3d4c-c84a-4093-a68f-6429767390f0", "@user", "Group assigned to authenticated sessions."),
        make_group("a1293324-d05a-4fc4-b72f-3ff01142bf02", "@impersonated",
                   "Group assigned to sessions which are impersonating a user."),
        make_group("9087f046-4916-4188-9806-6f7fa690e333", "@nousers",
                   "Group assigned to a session in user initialization mode. Sessions with this group assigned can "
                   "create system users."),
        make_group("d0db26c7-6a85-4901-887e-162f45d58687", "@system",
                   "Group assigned to a session authenticated with as system user."),
        make_group("d1c88eee-0b86-4083-92a9-b850fa905f9d", "@owner",
                   "This group may not be assigned to a user/session but is only used internally for querying "
                   "access right."),
    };
    return groups;
}

ifc::auth_extension* make_builtin_authentication_realm() { return new builting_authentication_realm(); }

}  // namespace lumo::kivo
