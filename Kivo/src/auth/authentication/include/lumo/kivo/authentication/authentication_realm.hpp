#pragma once

// The host-side wrapper of one authentication realm: the realm object, the library it came from and its backend
// context, the realm's configured properties, its connectivity, and every realm operation as a coroutine.
//
// A realm answers each request on a thread of its own through a completion object; the completion settles an
// awaitable promise and the awaiting coroutine resumes on its own executor. Every operation holds a shared
// reference to the realm while it runs, and every error that leaves an operation holds a reference to the realm's
// library, so the library stays mapped while anything that points into it is alive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/auth_requests.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/kivo/authentication/user_info.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>

namespace lumo::kivo {

class auth_backend_context;

// Keeps a realm's shared library mapped; empty for the built-in realm.
using realm_library_ref = std::shared_ptr<const void>;

// An error a realm reported. Its category object lives in the realm's library, which the exception keeps mapped.
class realm_exception : public iosdk::v2::io_exception {
public:
    realm_exception(const iosdk::v2::io_error& error, realm_library_ref library)
        : iosdk::v2::io_exception(error), library_(std::move(library)) {}

    const realm_library_ref& library() const noexcept { return library_; }

private:
    realm_library_ref library_;
};

// Result of a realm login.
struct authentication_session {
    std::weak_ptr<authentication_realm> realm;  // the realm that checks the pending second factor
    std::string mfa_token;
    user_info user;
    bool authenticated = false;
    std::int64_t created = 0;  // 100 ns ticks since 1970

    static authentication_session complete(user_info user);
    static authentication_session pending(std::weak_ptr<authentication_realm> realm, std::string token, user_info user);
};

// What a login yields for the caller's network and the user's trust requirement (see decide_login).
enum class login_outcome { complete, pending, refused };

// The trust decision: `status` is the realm's second-factor state (0 signed in, 1 and 2 a second factor due).
// Fails closed: an unknown status refuses, an unknown requirement counts as the strictest.
login_outcome decide_login(bool trusted, iosdk::v2::auth_network_trust_requirement requirement,
                           std::int32_t status) noexcept;

// Roles reached from the starting groups through the groups' parent lists, each group visited once.
namespace detail {
void collect_role_access(iosdk::v2::auth_role_access_map& out, std::span<const iosdk::v2::guid> start,
                         std::span<const iosdk::v2::auth_groupdata> groups);
}

// What a realm needs of its manager: the logger its own is made from, and where audit records go.
struct realm_services {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<records::record_sink> records;
};

class authentication_realm : public std::enable_shared_from_this<authentication_realm> {
public:
    using extension_type = iosdk::v2::interfaces::auth_extension;
    template <typename T>
    using awaitable = boost::asio::awaitable<T>;

    // A plug-in realm; takes over the object's reference, the context and the library.
    authentication_realm(std::string name, std::optional<std::string> display_name,
                         std::optional<std::string> description, std::int64_t priority, const realm_services& services,
                         extension_type* extension, std::unique_ptr<auth_backend_context> context,
                         realm_library_ref library, bool can_create_initial_user);
    // A realm object of the server itself (the built-in groups), without library or context.
    authentication_realm(std::string name, std::int64_t priority, const realm_services& services,
                         extension_type* extension);
    ~authentication_realm();

    authentication_realm(const authentication_realm&) = delete;
    authentication_realm& operator=(const authentication_realm&) = delete;

    std::string_view name() const noexcept { return name_; }
    std::int64_t priority() const noexcept { return priority_; }
    bool can_create_initial_user() const noexcept { return can_create_initial_user_; }
    std::string display_name() const;
    std::string description() const;
    iosdk::v2::connectivity_state connectivity_state() const noexcept {
        return static_cast<iosdk::v2::connectivity_state>(state_.load());
    }
    extension_type* extension() const noexcept { return extension_; }
    const realm_library_ref& library() const noexcept { return library_; }
    auth_backend_context* backend_context() const noexcept { return context_.get(); }
    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return logger_; }

    // Calls the plug-in's start_connecting; the error comes with a reference to the library it points into.
    std::pair<iosdk::v2::io_error, realm_library_ref> start_connecting();
    std::vector<std::string> generate_recovery_keys(std::string_view user_guid);

    // Group-name cache.
    std::optional<std::string> find_cached_group_name(const iosdk::v2::guid& group) const;
    void cache_group_name(const iosdk::v2::guid& group, std::string name);
    void forget_cached_group_name(const iosdk::v2::guid& group);

    // An enrolment of a second factor: the record that waits for the first code, and the scheme's settings.
    struct setup_mfa_result {
        authentication_session session;
        iosdk::v2::auth_otp_parameters settings;
    };

    // Login and account operations.
    awaitable<authentication_session> authenticate(std::string user_name, std::string secret, std::string extra,
                                                   bool trusted);
    awaitable<void> verify_mfa(std::string token, std::string code);
    // Fails with "invalid mfa settings received" when the realm names neither the time- nor the counter-based scheme.
    awaitable<setup_mfa_result> setup_mfa(iosdk::v2::guid user);
    awaitable<void> reset_mfa(iosdk::v2::guid user);
    awaitable<void> change_secret(std::string user_name, std::string old_secret, std::string new_secret);
    awaitable<void> create_user(std::string user_name, std::string secret, user_properties properties);
    awaitable<void> delete_user_by_name(std::string user_name);
    awaitable<void> delete_user(iosdk::v2::guid user);
    awaitable<void> modify_user(iosdk::v2::guid user, user_property_changes changes);

    // User and group reads.
    awaitable<iosdk::v2::auth_userdata> get_user_data_by_name(std::string user_name);
    awaitable<iosdk::v2::auth_userdata> get_user_data(iosdk::v2::guid user);
    awaitable<user_info> get_user_by_name(std::string user_name, bool include_indirect_groups);
    awaitable<user_info> get_user(iosdk::v2::guid user, bool include_indirect_groups);
    awaitable<std::vector<user_info>> list_users();
    awaitable<iosdk::v2::auth_groupdata> get_group_data(iosdk::v2::guid group);
    awaitable<std::vector<iosdk::v2::auth_groupdata>> get_groups_data(std::vector<iosdk::v2::guid> groups);
    awaitable<iosdk::v2::auth_groupdata> get_group_data_by_name(std::string group_name);
    awaitable<user_group_info> get_group(iosdk::v2::guid group);
    awaitable<std::vector<iosdk::v2::auth_groupdata>> list_groups();

    // Group management and membership.
    awaitable<void> create_group(std::string group_name, group_properties properties);
    awaitable<void> delete_group(iosdk::v2::guid group);
    awaitable<void> delete_group_by_name(std::string group_name);
    awaitable<void> modify_group(iosdk::v2::guid group, group_property_changes changes);
    awaitable<void> assign_user_to_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> users);
    awaitable<void> assign_group_to_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> members);
    awaitable<void> remove_user_from_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> users);
    awaitable<void> remove_group_from_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> members);
    awaitable<iosdk::v2::auth_password_requirements> password_requirements();

    // Reported by the plug-in on any thread.
    void on_connectivity_changed(iosdk::v2::connectivity_state state) noexcept;

private:
    class observer_type : public iosdk::v2::interfaces::io_connection_observer {
    public:
        explicit observer_type(authentication_realm& realm) : realm_(realm) {}
        void state_changed(iosdk::v2::connectivity_state state) override { realm_.on_connectivity_changed(state); }

    private:
        authentication_realm& realm_;
    };

    template <typename Callback, typename Call>
    utils::awaitable_future<typename Callback::result_type> send(Call call);
    template <typename Callback, typename Call>
    awaitable<typename Callback::result_type> run_operation(Call call);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<records::record_sink> records_;
    std::string name_;
    std::unique_ptr<auth_backend_context> context_;
    std::atomic<std::uint32_t> state_{0};
    observer_type observer_{*this};
    std::int64_t priority_ = 0;
    bool can_create_initial_user_ = false;
    std::optional<std::string> configured_display_name_;
    std::optional<std::string> configured_description_;
    realm_library_ref library_;
    extension_type* extension_ = nullptr;
    mutable std::mutex group_cache_mutex_;
    std::unordered_map<iosdk::v2::guid, std::string> group_name_cache_;
};

// Names of the set feature bits, lowest first; throws the serialization error "invalid enum value" for an
// unnamed bit.
std::vector<std::string> auth_feature_names(iosdk::v2::utility::enum_bitset<iosdk::v2::auth_features> features);

// A plug-in object's identity texts, copied out of the SDK strings.
std::string get_extension_identifier(iosdk::v2::interfaces::auth_extension& extension);
std::string get_extension_display_name(iosdk::v2::interfaces::auth_extension& extension);
std::string get_extension_description(iosdk::v2::interfaces::auth_extension& extension);

}  // namespace lumo::kivo
