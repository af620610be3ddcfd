// A small authentication realm used only by the tests. Two users and one
// group; sign-in and listing complete on the realm's own thread, group lookup
// completes before the call returns.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>

#include "plugin_connectivity.hpp"
#include "plugin_worker.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;

constexpr v2::guid alice_id{1, 1};
constexpr v2::guid bob_id{1, 2};
constexpr v2::guid operators_id{2, 1};

struct account {
    v2::auth_userdata user;
    std::string password;
};

v2::auth_userdata make_user(v2::guid id, std::string_view name, bool in_operators) {
    v2::auth_userdata user;
    user.guid(id);
    user.username(name);
    if (in_operators) {
        const v2::guid groups[] = {operators_id};
        user.groups_direct(groups);
        user.groups(groups);
    }
    user.password_validity_duration(-1);
    user.security_token("token-1");
    user.attributes().set("autoLogoutDuration", "900");
    return user;
}

v2::auth_groupdata make_operators() {
    v2::auth_groupdata group;
    group.guid(operators_id);
    group.groupname("operators");
    const v2::guid members[] = {alice_id};
    group.members(members);
    group.roles().set("operator", v2::auth_role_access_set{v2::auth_role_access::read, v2::auth_role_access::write});
    group.roles().set("admin", v2::auth_role_access::supervisor);
    return group;
}

v2::io_error not_supported() { return v2::make_io_error(v2::auth_errc::not_supported); }

class test_realm final : public kivo_test::with_connectivity<v2::make_object_implementation<ifc::auth_extension>> {
public:
    explicit test_realm(ifc::backend_context* context) : p_backend(context) {
        p_accounts.push_back({make_user(alice_id, "alice", true), "secret"});
        p_accounts.push_back({make_user(bob_id, "bob", false), "hunter22"});
    }

    ~test_realm() override {
        p_worker.reset();
        p_backend.push_log_record(v2::log_severity_level::info, "test-realm destroyed");
    }

    v2::io_version version() override { return v2::io_version{2, 0, 0, 0}; }
    v2::utility::string internal_name() override { return v2::utility::string{"test-realm"}; }
    v2::utility::string display_name() override { return v2::utility::string{"Test realm"}; }
    v2::utility::string description() override { return v2::utility::string{"Realm of the SDK tests"}; }
    v2::utility::enum_bitset<v2::auth_features> features() override {
        return {v2::auth_features::user_change_password, v2::auth_features::manage_users};
    }

    v2::config::config_template configuration_template() override { return {}; }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }
    v2::io_error init(const v2::config::store&) override { return {}; }

    v2::io_error start_connecting(ifc::io_connection_observer* observer) override {
        if (observer != nullptr) add_connectivity_observer(observer);
        p_worker->post([this] { set_state(v2::connectivity_state::connected); });
        return {};
    }

    v2::io_error authenticate(v2::utility::string_view username, v2::utility::string_view password,
                              v2::utility::string_view,
                              const object_ptr<ifc::async_authentication_callback>& callback) override {
        // Refused before it starts: the callback is never completed.
        if (username.empty()) return v2::make_io_error(v2::auth_errc::invalid_username);
        p_worker->post([this, callback, name = std::string{username.view()}, secret = std::string{password.view()}] {
            v2::authentication_result result;
            const account* found = p_find(name);
            if (found == nullptr || found->password != secret) {
                callback->complete(result, v2::make_io_error(v2::auth_errc::invalid_credentials));
                return;
            }
            result.user = found->user;
            if (found->user.groups().size() != 0)
                result.groups = v2::utility::array<v2::auth_groupdata>{make_operators()};
            callback->complete(result, v2::io_error{});
        });
        return {};
    }

    v2::io_error verify_mfa_otp(v2::utility::string_view, v2::utility::string_view,
                                const object_ptr<ifc::async_verify_mfa_otp_callback>&) override {
        return v2::make_io_error(v2::io_errc::not_supported);
    }
    v2::io_error change_auth_secret(v2::utility::string_view, v2::utility::string_view, v2::utility::string_view,
                                    const object_ptr<ifc::async_change_auth_secret_callback>&) override {
        return not_supported();
    }
    v2::io_error create_user(v2::utility::string_view, v2::utility::string_view, const v2::auth_user_creation&,
                             const object_ptr<ifc::async_create_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error delete_user(v2::guid, const object_ptr<ifc::async_delete_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error modify_user(v2::guid, const v2::auth_user_modification&,
                             const object_ptr<ifc::async_modify_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error get_user_by_name(v2::utility::string_view,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>&) override {
        return not_supported();
    }
    v2::io_error get_user_by_guid(v2::guid,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>&) override {
        return not_supported();
    }

    v2::io_error list_users(const object_ptr<ifc::async_list_authentication_userdata_callback>& callback) override {
        p_worker->post([this, callback] {
            std::vector<v2::auth_userdata> users;
            {
                std::lock_guard lock{p_mutex};
                for (const auto& a : p_accounts) users.push_back(a.user);
            }
            callback->complete(v2::utility::data_view<const v2::auth_userdata>{users.data(), users.size()},
                               v2::io_error{});
        });
        return {};
    }

    v2::io_error reset_mfa(v2::guid, const object_ptr<ifc::async_modify_authentication_user_callback>&) override {
        return not_supported();
    }
    v2::io_error mfa_reserved_1() override { return not_supported(); }
    v2::io_error setup_mfa_otp(v2::guid, const object_ptr<ifc::async_setup_mfa_otp_callback>&) override {
        return not_supported();
    }
    v2::io_error mfa_reserved_2() override { return not_supported(); }
    v2::io_error create_group(v2::utility::string_view, const v2::auth_group_creation&,
                              const object_ptr<ifc::async_create_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error delete_group(v2::guid, const object_ptr<ifc::async_delete_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error modify_group(v2::guid, const v2::auth_group_modification&,
                              const object_ptr<ifc::async_modify_authentication_group_callback>&) override {
        return not_supported();
    }

    v2::io_error get_group_by_name(
        v2::utility::string_view name,
        const object_ptr<ifc::async_get_authentication_groupdata_callback>& callback) override {
        // Answered before returning, on the caller's thread.
        if (name.view() == "operators")
            callback->complete(make_operators(), v2::io_error{});
        else
            callback->complete(v2::auth_groupdata{}, v2::make_io_error(v2::auth_errc::group_not_found));
        return {};
    }

    v2::io_error get_group_by_guid(v2::guid,
                                   const object_ptr<ifc::async_get_authentication_groupdata_callback>&) override {
        return not_supported();
    }
    v2::io_error list_groups(const object_ptr<ifc::async_list_authentication_groupdata_callback>&) override {
        return not_supported();
    }
    v2::io_error assign_user_to_group(v2::guid, v2::utility::data_view<const v2::guid>,
                                      const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error assign_group_to_group(v2::guid, v2::utility::data_view<const v2::guid>,
                                       const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error remove_user_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error remove_group_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return not_supported();
    }
    v2::io_error password_requirements(const object_ptr<ifc::async_password_requirements_callback>& callback) override {
        v2::auth_password_requirements rules;
        rules.min_length = 8;
        rules.num_special = 4294967295u;
        callback->complete(rules, v2::io_error{});
        return {};
    }

    // Keys built here and freed by the host, to show either side may free them.
    v2::utility::array<v2::utility::string> generate_recovery_keys(v2::utility::string_view user) override {
        v2::utility::array<v2::utility::string> keys(2);
        keys[0] = v2::utility::string{user};
        keys[1] = v2::utility::string{"second-key"};
        return keys;
    }

private:
    const account* p_find(std::string_view name) {
        std::lock_guard lock{p_mutex};
        for (const auto& a : p_accounts)
            if (a.user.username().view() == name) return &a;
        return nullptr;
    }

    v2::backend_query p_backend;
    std::mutex p_mutex;
    std::vector<account> p_accounts;
    std::unique_ptr<kivo_test::plugin_worker> p_worker = std::make_unique<kivo_test::plugin_worker>("test-realm-work");
};

}  // namespace

LUMO_IOSDK_PLUGIN_EXPORT void CreateAuthRealmInstance2(ifc::auth_extension** out, ifc::backend_context* context,
                                                       v2::io_error* error) {
    ifc::create_extension_instance<test_realm>(out, context, error);
}
