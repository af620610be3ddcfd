#include <lumo/kivo/authentication/authentication_realm.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <set>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>
#include <lumo/kivo/authentication/auth_backend_context.hpp>
#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>
#include <lumo/utils/serialization/context.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
namespace ifc = iosdk::v2::interfaces;
using boost::asio::awaitable;

namespace {

std::int64_t now_ticks() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string copy_sdk(const v2::utility::string& s) { return std::string(s.c_str(), s.size()); }

v2::utility::string_view sv(const std::string& s) noexcept { return v2::utility::string_view(std::string_view(s)); }

}  // namespace

std::vector<std::string> auth_feature_names(v2::utility::enum_bitset<v2::auth_features> features) {
    std::vector<std::string> names;
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((features.bits() & bit) == 0) continue;
        if (bit == 1)
            names.emplace_back("user_change_password");
        else if (bit == 2)
            names.emplace_back("manage_users");
        else
            throw serialization::serialization_error(typeid(v2::auth_features));
    }
    return names;
}

std::string get_extension_identifier(ifc::auth_extension& extension) { return copy_sdk(extension.internal_name()); }
std::string get_extension_display_name(ifc::auth_extension& extension) { return copy_sdk(extension.display_name()); }
std::string get_extension_description(ifc::auth_extension& extension) { return copy_sdk(extension.description()); }

authentication_session authentication_session::complete(user_info user) {
    authentication_session s;
    s.user = std::move(user);
    s.authenticated = true;
    s.created = now_ticks();
    return s;
}

authentication_session authentication_session::pending(std::weak_ptr<authentication_realm> realm, std::string token,
                                                       user_info user) {
    authentication_session s;
    s.realm = std::move(realm);
    s.mfa_token = std::move(token);
    s.user = std::move(user);
    s.authenticated = false;
    s.created = now_ticks();
    return s;
}

login_outcome decide_login(bool trusted, v2::auth_network_trust_requirement requirement, std::int32_t status) noexcept {
    using req = v2::auth_network_trust_requirement;
    if (status < 0 || status > 2) return login_outcome::refused;  // a realm state we do not know: fail closed
    const auto r = static_cast<std::uint32_t>(requirement);
    if (r > 3) requirement = req::trusted;  // unknown requirement: the strictest
    if (trusted) {
        if (status == 0) return login_outcome::complete;
        if (status == 1 && requirement == req::trusted_skip_mfa) return login_outcome::complete;
        return login_outcome::pending;
    }
    if (requirement == req::trusted) return login_outcome::refused;
    if (status == 0) return requirement == req::untrusted ? login_outcome::complete : login_outcome::refused;
    return login_outcome::pending;
}

namespace detail {

void collect_role_access(v2::auth_role_access_map& out, std::span<const v2::guid> start,
                         std::span<const v2::auth_groupdata> groups) {
    std::unordered_map<v2::guid, const v2::auth_groupdata*> by_guid;
    by_guid.reserve(groups.size());
    for (const auto& g : groups) by_guid.emplace(g.guid(), &g);
    std::unordered_set<v2::guid> visited;
    std::vector<v2::guid> todo(start.begin(), start.end());
    while (!todo.empty()) {
        const v2::guid id = todo.back();
        todo.pop_back();
        if (!visited.insert(id).second) continue;
        const auto it = by_guid.find(id);
        if (it == by_guid.end()) continue;
        for (const auto [role, access] : it->second->roles()) out.add(role, access);
        for (const v2::guid& parent : it->second->groups()) todo.push_back(parent);
    }
}

}  // namespace detail

void user_info_from_auth_userdata(const authentication_realm& realm, user_info& out, const v2::auth_userdata& r) {
    out = user_info{};
    out.guid = r.guid();
    out.username = std::string(r.username());
    out.realm = std::string(realm.name());
    out.first_name = std::string(r.first_name());
    out.middle_name = std::string(r.middle_name());
    out.last_name = std::string(r.last_name());
    out.locale_id = std::string(r.locale());
    out.disabled = r.disabled();
    out.mfa_enabled = r.mfa_enabled();
    out.security_token = std::string(r.security_token());
    out.last_password_change = r.last_password_change();
    out.password_expiry_days = r.password_validity_duration() / 86400;
    out.description = std::string(r.description());
    out.network_trust_requirement = r.network_trust_requirement();
    out.missing_recovery_keys = r.missing_recovery_keys();
    if (r.attributes().has("autoLogoutDuration")) {
        const std::string_view text = r.attributes().get("autoLogoutDuration");
        std::int64_t v = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc{} && res.ptr == text.data() + text.size() && v >= 0) out.auto_logout_duration = v;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The bridge: one completion object per request, settling a promise from the realm's thread.

namespace {

// Logs a realm's second completion of one request once per completion object; the first result stands.
template <typename Interface, typename Result>
class callback_base : public v2::make_object_implementation<Interface> {
public:
    using result_type = Result;

    callback_base(realm_library_ref library, std::shared_ptr<spdlog::logger> logger)
        : library_(std::move(library)), logger_(std::move(logger)) {}

    utils::awaitable_promise<Result> promise;

protected:
    template <typename F>
    void settle(const v2::io_error& error, F&& make_value) noexcept {
        try {
            if (error.code() != 0) {
                promise.set_exception(std::make_exception_ptr(realm_exception(error, library_)));
                return;
            }
            if constexpr (std::is_void_v<Result>) {
                make_value();
                promise.set_value();
            } else {
                promise.set_value(make_value());
            }
        } catch (const utils::promise_exception&) {
            if (!repeated_.exchange(true) && logger_) {
                try {
                    logger_->warn("Realm completed a request more than once; the first result stands.");
                } catch (...) {}
            }
        } catch (...) {
            try {
                promise.set_exception(std::current_exception());
            } catch (...) {}
        }
    }

private:
    realm_library_ref library_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<bool> repeated_{false};
};

template <typename Interface>
class void_callback final : public callback_base<Interface, void> {
public:
    using callback_base<Interface, void>::callback_base;
    void complete(const v2::io_error& error) override {
        this->settle(error, [] {});
    }
};

class authenticate_callback final
    : public callback_base<ifc::async_authentication_callback, v2::authentication_result> {
public:
    using callback_base::callback_base;
    void complete(const v2::authentication_result& result, const v2::io_error& error) override {
        settle(error, [&] {
            v2::authentication_result copy;
            copy.user = result.user;
            copy.groups = result.groups;
            copy.mfa_id = result.mfa_id;
            copy.mfa_state = result.mfa_state;
            return copy;
        });
    }
};

class userdata_callback final
    : public callback_base<ifc::async_get_authentication_userdata_callback, v2::auth_userdata> {
public:
    using callback_base::callback_base;
    void complete(const v2::auth_userdata& user, const v2::io_error& error) override {
        settle(error, [&] { return user; });
    }
};

class userlist_callback final
    : public callback_base<ifc::async_list_authentication_userdata_callback, std::vector<v2::auth_userdata>> {
public:
    using callback_base::callback_base;
    void complete(v2::utility::data_view<const v2::auth_userdata> users, const v2::io_error& error) override {
        settle(error, [&] { return std::vector<v2::auth_userdata>(users.begin(), users.end()); });
    }
};

class groupdata_callback final
    : public callback_base<ifc::async_get_authentication_groupdata_callback, v2::auth_groupdata> {
public:
    using callback_base::callback_base;
    void complete(const v2::auth_groupdata& group, const v2::io_error& error) override {
        settle(error, [&] { return group; });
    }
};

class grouplist_callback final
    : public callback_base<ifc::async_list_authentication_groupdata_callback, std::vector<v2::auth_groupdata>> {
public:
    using callback_base::callback_base;
    void complete(v2::utility::data_view<const v2::auth_groupdata> groups, const v2::io_error& error) override {
        settle(error, [&] { return std::vector<v2::auth_groupdata>(groups.begin(), groups.end()); });
    }
};

class password_requirements_callback final
    : public callback_base<ifc::async_password_requirements_callback, v2::auth_password_requirements> {
public:
    using callback_base::callback_base;
    void complete(const v2::auth_password_requirements& r, const v2::io_error& error) override {
        settle(error, [&] { return r; });
    }
};

class setup_mfa_callback final : public callback_base<ifc::async_setup_mfa_otp_callback, v2::auth_otp_prepare_result> {
public:
    using callback_base::callback_base;
    void complete(const v2::auth_otp_prepare_result& r, const v2::io_error& error) override {
        settle(error, [&] { return r; });
    }
};

v2::auth_attributemap to_attributemap(const std::map<std::string, std::string>& attributes) {
    v2::auth_attributemap map;
    for (const auto& [k, v] : attributes) map.set(sv(k), sv(v));
    return map;
}

}  // namespace

template <typename Callback, typename Call>
utils::awaitable_future<typename Callback::result_type> authentication_realm::send(Call call) {
    auto callback = ifc::object_ptr<Callback>::adopt(new Callback(library_, logger_));
    if (extension_ == nullptr) {
        throw std::system_error(make_error_code(authentication_manager_errc::realm_library_not_loaded));
    }
    // The future is taken before the call and the operation keeps no reference of its own while it waits, so a
    // realm that drops the request without completing it ends the wait with "Promise abandoned." instead of
    // leaving the caller waiting for ever.
    auto future = callback->promise.get_future();
    v2::io_error error = call(*extension_, callback);
    callback.reset();
    if (error.code() != 0) throw realm_exception(error, library_);
    return future;
}

template <typename Callback, typename Call>
awaitable<typename Callback::result_type> authentication_realm::run_operation(Call call) {
    auto self = shared_from_this();
    auto future = send<Callback>(std::move(call));
    co_return co_await future.async_wait();
}

// ---------------------------------------------------------------------------------------------------------------

authentication_realm::authentication_realm(std::string name, std::optional<std::string> display_name,
                                           std::optional<std::string> description, std::int64_t priority,
                                           const realm_services& services, extension_type* extension,
                                           std::unique_ptr<auth_backend_context> context, realm_library_ref library,
                                           bool can_create_initial_user)
    : logger_(services.logger ? services.logger->clone(fmt::format("{}>{}", services.logger->name(), name)) : nullptr),
      records_(services.records),
      name_(std::move(name)),
      context_(std::move(context)),
      priority_(priority),
      can_create_initial_user_(can_create_initial_user),
      configured_display_name_(std::move(display_name)),
      configured_description_(std::move(description)),
      library_(std::move(library)),
      extension_(extension) {
    group_name_cache_.reserve(8);
    if (extension_) extension_->add_connectivity_observer(&observer_);
}

authentication_realm::authentication_realm(std::string name, std::int64_t priority, const realm_services& services,
                                           extension_type* extension)
    : authentication_realm(std::move(name), std::nullopt, std::nullopt, priority, services, extension, nullptr, nullptr,
                           false) {}

authentication_realm::~authentication_realm() {
    if (extension_) {
        extension_->remove_connectivity_observer(&observer_);
        {
            std::lock_guard lock(group_cache_mutex_);
            group_name_cache_.clear();
        }
        extension_->release();  // before the library goes
        extension_ = nullptr;
    }
    library_.reset();
    // The context outlives the object, which may use it until it is released.
    context_.reset();
}

std::string authentication_realm::display_name() const {
    if (configured_display_name_) return *configured_display_name_;
    return extension_ ? get_extension_display_name(*extension_) : std::string();
}

std::string authentication_realm::description() const {
    if (configured_description_) return *configured_description_;
    return extension_ ? get_extension_description(*extension_) : std::string();
}

std::pair<v2::io_error, realm_library_ref> authentication_realm::start_connecting() {
    if (!extension_) return {v2::make_io_error(v2::auth_errc::not_connected), library_};
    return {extension_->start_connecting(nullptr), library_};
}

std::vector<std::string> authentication_realm::generate_recovery_keys(std::string_view user_guid) {
    std::vector<std::string> out;
    if (!extension_) return out;
    auto keys = extension_->generate_recovery_keys(user_guid);
    out.reserve(keys.size());
    for (const auto& k : keys) out.push_back(copy_sdk(k));
    return out;
}

std::optional<std::string> authentication_realm::find_cached_group_name(const v2::guid& group) const {
    std::lock_guard lock(group_cache_mutex_);
    const auto it = group_name_cache_.find(group);
    if (it == group_name_cache_.end()) return std::nullopt;
    return it->second;
}

void authentication_realm::cache_group_name(const v2::guid& group, std::string name) {
    std::lock_guard lock(group_cache_mutex_);
    group_name_cache_[group] = std::move(name);
}

void authentication_realm::forget_cached_group_name(const v2::guid& group) {
    std::lock_guard lock(group_cache_mutex_);
    group_name_cache_.erase(group);
}

void authentication_realm::on_connectivity_changed(v2::connectivity_state state) noexcept {
    try {
        const auto next = static_cast<std::uint32_t>(state);
        if (next > 3) {
            if (logger_) logger_->warn("Realm reported an unknown connection state {}.", next);
            return;
        }
        std::uint32_t old = state_.load();
        if (old == next) return;
        const std::uint32_t seen = old;
        while (!state_.compare_exchange_weak(old, next)) {
            if (old != seen) return;  // another report came first
        }
        const auto old_state = static_cast<v2::connectivity_state>(old);
        if (logger_) {
            logger_->trace("Connection state changed from '{}' to '{}'", to_string(old_state), to_string(state));
        }
        lumo::json data{{"authRealmName", name_},
                        {"newState", std::string(to_string(state))},
                        {"oldState", std::string(to_string(old_state))}};
        if (state == v2::connectivity_state::connected) {
            records::create_log_record(records_, records::severity::info, "authRealm", "statusConnected", nullptr,
                                       std::move(data));
        } else if (old_state == v2::connectivity_state::connected) {
            records::create_log_record(records_, records::severity::warning, "authRealm", "statusDisconnected", nullptr,
                                       std::move(data));
        }
    } catch (...) {
        // Nothing may cross into the plug-in.
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Operations.

awaitable<authentication_session> authentication_realm::authenticate(std::string user_name, std::string secret,
                                                                     std::string extra, bool trusted) {
    auto self = shared_from_this();
    v2::authentication_result result = co_await run_operation<authenticate_callback>(
        [&](extension_type& ext, const ifc::object_ptr<authenticate_callback>& cb) {
            return ext.authenticate(sv(user_name), sv(secret), sv(extra),
                                    ifc::object_ptr<ifc::async_authentication_callback>(cb));
        });
    user_info user;
    user_info_from_auth_userdata(*this, user, result.user);
    v2::auth_role_access_map roles;
    const std::span<const v2::auth_groupdata> groups(result.groups.begin(), result.groups.size());
    const auto start = result.user.groups();
    detail::collect_role_access(roles, std::span<const v2::guid>(start.begin(), start.size()), groups);
    user.roles = std::move(roles);
    for (const auto& g : groups) {
        user.groups.emplace_back(g.guid(), std::string(g.groupname()), name_);
        cache_group_name(g.guid(), std::string(g.groupname()));
    }
    switch (decide_login(trusted, user.network_trust_requirement, result.mfa_state)) {
        case login_outcome::complete:
            co_return authentication_session::complete(std::move(user));
        case login_outcome::pending:
            co_return authentication_session::pending(weak_from_this(), copy_sdk(result.mfa_id), std::move(user));
        case login_outcome::refused:
            break;
    }
    if (result.mfa_state < 0 || result.mfa_state > 2) {
        throw v2::io_exception(v2::make_io_error(v2::auth_errc::invalid_credentials));
    }
    throw std::system_error(make_error_code(user_errc::trusted_network_required));
}

awaitable<void> authentication_realm::verify_mfa(std::string token, std::string code) {
    using cb_t = void_callback<ifc::async_verify_mfa_otp_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.verify_mfa_otp(sv(token), sv(code), ifc::object_ptr<ifc::async_verify_mfa_otp_callback>(cb));
    });
}

awaitable<void> authentication_realm::change_secret(std::string user_name, std::string old_secret,
                                                    std::string new_secret) {
    using cb_t = void_callback<ifc::async_change_auth_secret_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.change_auth_secret(sv(user_name), sv(old_secret), sv(new_secret),
                                      ifc::object_ptr<ifc::async_change_auth_secret_callback>(cb));
    });
}

awaitable<void> authentication_realm::create_user(std::string user_name, std::string secret,
                                                  user_properties properties) {
    using cb_t = void_callback<ifc::async_create_authentication_user_callback>;
    v2::auth_user_creation creation;
    creation.password_validity_duration = properties.password_validity_duration;
    creation.first_name = v2::utility::string(properties.first_name);
    creation.middle_name = v2::utility::string(properties.middle_name);
    creation.last_name = v2::utility::string(properties.last_name);
    creation.locale = v2::utility::string(properties.locale);
    creation.description = v2::utility::string(properties.description);
    creation.attributes = to_attributemap(properties.attributes);
    creation.network_trust_requirement = properties.network_trust_requirement;
    creation.disabled = properties.disabled;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.create_user(sv(user_name), sv(secret), creation,
                               ifc::object_ptr<ifc::async_create_authentication_user_callback>(cb));
    });
}

awaitable<void> authentication_realm::delete_user_by_name(std::string user_name) {
    auto self = shared_from_this();
    const v2::auth_userdata user = co_await get_user_data_by_name(std::move(user_name));
    co_await delete_user(user.guid());
}

awaitable<void> authentication_realm::delete_user(v2::guid user) {
    using cb_t = void_callback<ifc::async_delete_authentication_user_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.delete_user(user, ifc::object_ptr<ifc::async_delete_authentication_user_callback>(cb));
    });
}

awaitable<void> authentication_realm::modify_user(v2::guid user, user_property_changes changes) {
    using cb_t = void_callback<ifc::async_modify_authentication_user_callback>;
    v2::auth_user_modification m;
    if (changes.password) m.password = v2::utility::string(*changes.password);
    if (changes.password_validity_duration) m.password_validity_duration = *changes.password_validity_duration;
    if (changes.first_name) m.first_name = v2::utility::string(*changes.first_name);
    if (changes.middle_name) m.middle_name = v2::utility::string(*changes.middle_name);
    if (changes.last_name) m.last_name = v2::utility::string(*changes.last_name);
    if (changes.locale) m.locale = v2::utility::string(*changes.locale);
    if (changes.description) m.description = v2::utility::string(*changes.description);
    if (changes.attributes) m.attributes = to_attributemap(*changes.attributes);
    if (changes.network_trust_requirement) m.network_trust_requirement = *changes.network_trust_requirement;
    if (changes.disabled) m.disabled = *changes.disabled;
    m.keep_security_token = changes.keep_security_token;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.modify_user(user, m, ifc::object_ptr<ifc::async_modify_authentication_user_callback>(cb));
    });
}

awaitable<v2::auth_userdata> authentication_realm::get_user_data_by_name(std::string user_name) {
    co_return co_await run_operation<userdata_callback>(
        [&](extension_type& ext, const ifc::object_ptr<userdata_callback>& cb) {
            return ext.get_user_by_name(sv(user_name),
                                        ifc::object_ptr<ifc::async_get_authentication_userdata_callback>(cb));
        });
}

awaitable<v2::auth_userdata> authentication_realm::get_user_data(v2::guid user) {
    co_return co_await run_operation<userdata_callback>(
        [&](extension_type& ext, const ifc::object_ptr<userdata_callback>& cb) {
            return ext.get_user_by_guid(user, ifc::object_ptr<ifc::async_get_authentication_userdata_callback>(cb));
        });
}

namespace {

awaitable<user_info> complete_user(authentication_realm& realm, v2::auth_userdata record, bool indirect) {
    user_info user;
    user_info_from_auth_userdata(realm, user, record);
    const auto all = record.groups();
    std::vector<v2::guid> wanted(all.begin(), all.end());
    const std::vector<v2::auth_groupdata> groups = co_await realm.get_groups_data(wanted);
    detail::collect_role_access(user.roles, wanted, groups);
    const auto direct = record.groups_direct();
    for (const auto& g : groups) {
        if (!indirect && std::find(direct.begin(), direct.end(), g.guid()) == direct.end()) continue;
        user.groups.emplace_back(g.guid(), std::string(g.groupname()), std::string(realm.name()));
    }
    co_return user;
}

}  // namespace

awaitable<user_info> authentication_realm::get_user_by_name(std::string user_name, bool include_indirect_groups) {
    auto self = shared_from_this();
    v2::auth_userdata record = co_await get_user_data_by_name(std::move(user_name));
    co_return co_await complete_user(*this, std::move(record), include_indirect_groups);
}

awaitable<user_info> authentication_realm::get_user(v2::guid user, bool include_indirect_groups) {
    auto self = shared_from_this();
    v2::auth_userdata record = co_await get_user_data(user);
    co_return co_await complete_user(*this, std::move(record), include_indirect_groups);
}

awaitable<std::vector<user_info>> authentication_realm::list_users() {
    auto self = shared_from_this();
    const std::vector<v2::auth_userdata> users = co_await run_operation<userlist_callback>(
        [&](extension_type& ext, const ifc::object_ptr<userlist_callback>& cb) {
            return ext.list_users(ifc::object_ptr<ifc::async_list_authentication_userdata_callback>(cb));
        });
    std::vector<v2::guid> all;
    for (const auto& u : users) {
        const auto g = u.groups();
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<v2::guid> distinct(all.begin(), all.end());
    const std::vector<v2::auth_groupdata> groups = co_await get_groups_data(std::move(distinct));
    std::vector<user_info> out;
    out.reserve(users.size());
    for (const auto& u : users) {
        user_info info;
        user_info_from_auth_userdata(*this, info, u);
        const auto direct = u.groups_direct();
        for (const auto& g : groups) {
            if (std::find(direct.begin(), direct.end(), g.guid()) != direct.end()) {
                info.groups.emplace_back(g.guid(), std::string(g.groupname()), std::string());
            }
        }
        const auto own = u.groups();
        detail::collect_role_access(info.roles, std::span<const v2::guid>(own.begin(), own.size()), groups);
        out.push_back(std::move(info));
    }
    co_return out;
}

awaitable<v2::auth_groupdata> authentication_realm::get_group_data(v2::guid group) {
    auto self = shared_from_this();
    // Failures before the request is out (no plug-in, an error returned by the call) leave the cache alone.
    auto future = send<groupdata_callback>([&](extension_type& ext, const ifc::object_ptr<groupdata_callback>& cb) {
        return ext.get_group_by_guid(group, ifc::object_ptr<ifc::async_get_authentication_groupdata_callback>(cb));
    });
    std::exception_ptr failure;
    try {
        v2::auth_groupdata record = co_await future.async_wait();
        cache_group_name(record.guid(), std::string(record.groupname()));
        co_return record;
    } catch (...) {
        failure = std::current_exception();
    }
    forget_cached_group_name(group);
    std::rethrow_exception(failure);
}

awaitable<std::vector<v2::auth_groupdata>> authentication_realm::get_groups_data(std::vector<v2::guid> groups) {
    auto self = shared_from_this();
    std::vector<v2::auth_groupdata> out;
    out.reserve(groups.size());
    for (const auto& g : groups) out.push_back(co_await get_group_data(g));
    co_return out;
}

awaitable<v2::auth_groupdata> authentication_realm::get_group_data_by_name(std::string group_name) {
    v2::auth_groupdata record = co_await run_operation<groupdata_callback>(
        [&](extension_type& ext, const ifc::object_ptr<groupdata_callback>& cb) {
            return ext.get_group_by_name(sv(group_name),
                                         ifc::object_ptr<ifc::async_get_authentication_groupdata_callback>(cb));
        });
    cache_group_name(record.guid(), std::string(record.groupname()));
    co_return record;
}

awaitable<user_group_info> authentication_realm::get_group(v2::guid group) {
    auto self = shared_from_this();
    const v2::auth_groupdata record = co_await get_group_data(group);
    user_group_info info;
    info.identity = auth_id(record.guid(), std::string(record.groupname()), name_);
    info.description = std::string(record.description());
    info.roles = record.roles();
    const auto d = record.groups_direct();
    info.groups_direct.assign(d.begin(), d.end());
    const auto m = record.members();
    info.members.assign(m.begin(), m.end());
    co_return info;
}

awaitable<std::vector<v2::auth_groupdata>> authentication_realm::list_groups() {
    std::vector<v2::auth_groupdata> groups = co_await run_operation<grouplist_callback>(
        [&](extension_type& ext, const ifc::object_ptr<grouplist_callback>& cb) {
            return ext.list_groups(ifc::object_ptr<ifc::async_list_authentication_groupdata_callback>(cb));
        });
    for (const auto& g : groups) cache_group_name(g.guid(), std::string(g.groupname()));
    co_return groups;
}

awaitable<void> authentication_realm::create_group(std::string group_name, group_properties properties) {
    using cb_t = void_callback<ifc::async_create_authentication_group_callback>;
    v2::auth_group_creation creation;
    creation.roles = std::move(properties.roles);
    creation.description = v2::utility::string(properties.description);
    creation.attributes = to_attributemap(properties.attributes);
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.create_group(sv(group_name), creation,
                                ifc::object_ptr<ifc::async_create_authentication_group_callback>(cb));
    });
}

awaitable<void> authentication_realm::modify_group(v2::guid group, group_property_changes changes) {
    using cb_t = void_callback<ifc::async_modify_authentication_group_callback>;
    v2::auth_group_modification m;
    if (changes.roles) m.roles = std::move(*changes.roles);
    if (changes.description) m.description = v2::utility::string(*changes.description);
    if (changes.attributes) m.attributes = to_attributemap(*changes.attributes);
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.modify_group(group, m, ifc::object_ptr<ifc::async_modify_authentication_group_callback>(cb));
    });
}

awaitable<void> authentication_realm::remove_group_from_group(v2::guid group, std::vector<v2::guid> members) {
    using cb_t = void_callback<ifc::async_assign_to_authentication_group_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.remove_group_from_group(group,
                                           v2::utility::data_view<const v2::guid>(members.data(), members.size()),
                                           ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>(cb));
    });
}

awaitable<void> authentication_realm::delete_group(v2::guid group) {
    using cb_t = void_callback<ifc::async_delete_authentication_group_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.delete_group(group, ifc::object_ptr<ifc::async_delete_authentication_group_callback>(cb));
    });
    forget_cached_group_name(group);
}

awaitable<void> authentication_realm::delete_group_by_name(std::string group_name) {
    auto self = shared_from_this();
    const v2::auth_groupdata group = co_await get_group_data_by_name(std::move(group_name));
    co_await delete_group(group.guid());
}

awaitable<void> authentication_realm::assign_user_to_group(v2::guid group, std::vector<v2::guid> users) {
    using cb_t = void_callback<ifc::async_assign_to_authentication_group_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.assign_user_to_group(group, v2::utility::data_view<const v2::guid>(users.data(), users.size()),
                                        ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>(cb));
    });
}

awaitable<void> authentication_realm::remove_user_from_group(v2::guid group, std::vector<v2::guid> users) {
    using cb_t = void_callback<ifc::async_assign_to_authentication_group_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.remove_user_from_group(group, v2::utility::data_view<const v2::guid>(users.data(), users.size()),
                                          ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>(cb));
    });
}

awaitable<void> authentication_realm::assign_group_to_group(v2::guid group, std::vector<v2::guid> members) {
    using cb_t = void_callback<ifc::async_assign_to_authentication_group_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.assign_group_to_group(group, v2::utility::data_view<const v2::guid>(members.data(), members.size()),
                                         ifc::object_ptr<ifc::async_assign_to_authentication_group_callback>(cb));
    });
}

awaitable<v2::auth_password_requirements> authentication_realm::password_requirements() {
    co_return co_await run_operation<password_requirements_callback>(
        [&](extension_type& ext, const ifc::object_ptr<password_requirements_callback>& cb) {
            return ext.password_requirements(ifc::object_ptr<ifc::async_password_requirements_callback>(cb));
        });
}

awaitable<authentication_realm::setup_mfa_result> authentication_realm::setup_mfa(v2::guid user) {
    auto self = shared_from_this();
    user_info record = co_await get_user(user, false);
    v2::auth_otp_prepare_result prepared = co_await run_operation<setup_mfa_callback>(
        [&](extension_type& ext, const ifc::object_ptr<setup_mfa_callback>& cb) {
            return ext.setup_mfa_otp(user, ifc::object_ptr<ifc::async_setup_mfa_otp_callback>(cb));
        });
    if (prepared.parameters.index() != v2::auth_otp_parameters::time_based_index &&
        prepared.parameters.index() != v2::auth_otp_parameters::counter_based_index)
        throw std::runtime_error("invalid mfa settings received");
    setup_mfa_result result{
        authentication_session::pending(weak_from_this(), copy_sdk(prepared.mfa_id), std::move(record)),
        std::move(prepared.parameters)};
    co_return result;
}

awaitable<void> authentication_realm::reset_mfa(v2::guid user) {
    using cb_t = void_callback<ifc::async_modify_authentication_user_callback>;
    co_await run_operation<cb_t>([&](extension_type& ext, const ifc::object_ptr<cb_t>& cb) {
        return ext.reset_mfa(user, ifc::object_ptr<ifc::async_modify_authentication_user_callback>(cb));
    });
}

}  // namespace lumo::kivo
