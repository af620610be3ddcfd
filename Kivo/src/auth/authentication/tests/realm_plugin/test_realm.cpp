// A realm plug-in for the authentication tests. Its behaviour comes from its configuration:
//   "complete"   0: completes inside the call, 1: on its worker thread, 2: drops the request uncompleted,
//                3: completes twice
//   "fail_init", "fail_start" (1: the step fails with the realm's own error category)
//   "password"   protected in the template; init fails when it arrives still obfuscated
//   "mfa_state"  the second-factor state its logins report; "trust" the users' trust requirement
//   "delay_ms"   how long the worker waits before it completes
// One-time codes: "123456" is right for every waiting reference, "654321" reports too many attempts, anything else
// is wrong; an enrolment hands out a fixed time-based secret under the reference "setup-1".
// Users "alice" (password "secret", in "operators", which is in "staff") and "bob" ("hunter22", no groups).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;

constexpr v2::guid alice_id{1, 1};
constexpr v2::guid bob_id{1, 2};
constexpr v2::guid operators_id{2, 1};
constexpr v2::guid staff_id{2, 2};

// Errors whose category lives in this library: a host that unmapped it too early would crash reading them.
class test_category final : public v2::io_error_category {
public:
    const char* name() const noexcept override { return "test-realm"; }
    v2::utility::string message(std::int32_t code) const noexcept override {
        return v2::utility::string(code == 1 ? "no such user here" : code == 2 ? "step refused" : "test error");
    }
};
const test_category category_instance;

v2::io_error own_error(std::int32_t code) { return v2::io_error(code, category_instance); }

v2::auth_groupdata make_group(v2::guid id, const char* name, std::vector<v2::guid> parents) {
    v2::auth_groupdata g;
    g.guid(id);
    g.groupname(name);
    g.groups_direct(v2::utility::data_view<const v2::guid>(parents.data(), parents.size()));
    g.groups(v2::utility::data_view<const v2::guid>(parents.data(), parents.size()));
    if (id == operators_id) g.roles().set("operator", v2::auth_role_access_set{v2::auth_role_access::read});
    if (id == staff_id) g.roles().set("operator", v2::auth_role_access::write);
    return g;
}

class worker {
public:
    worker() : thread_([this] { run(); }) {}
    ~worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stop only once everything queued is done
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

class test_realm final : public v2::make_object_implementation<ifc::auth_extension> {
public:
    explicit test_realm(ifc::backend_context* context) : backend_(context) {}
    ~test_realm() override { worker_.reset(); }

    v2::io_version version() override { return v2::io_version{1, 2, 3, 4}; }
    v2::utility::string internal_name() override { return v2::utility::string("test-realm"); }
    v2::utility::string display_name() override { return v2::utility::string("Test realm"); }
    v2::utility::string description() override { return v2::utility::string("Realm of the authentication tests"); }
    v2::utility::enum_bitset<v2::auth_features> features() override {
        return {v2::auth_features::user_change_password, v2::auth_features::manage_users};
    }
    // "password" is protected: the server stores it obfuscated and must hand it over in plain form.
    v2::config::config_template configuration_template() override {
        v2::config::config_template tpl;
        v2::config::category settings("Settings", "", false, false);
        settings.add_option(v2::config::option("password", "Password", "", v2::io_value(std::string_view("")),
                                               v2::config::option_options::obfuscated));
        settings.add_option(v2::config::option("fail_init", "Fail init", "", v2::io_value(0ll)));
        tpl.add_category(std::move(settings));
        return tpl;
    }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }
    v2::io_error init(const v2::config::store& c) override {
        const auto get = [&](const char* key) -> long long {
            return c.has(key) ? v2::get_as<long long>(c.get(key)) : 0;
        };
        mode_ = static_cast<int>(get("complete"));
        fail_start_ = get("fail_start") != 0;
        mfa_state_ = static_cast<std::int32_t>(get("mfa_state"));
        trust_ = static_cast<std::uint32_t>(get("trust"));
        delay_ = std::chrono::milliseconds(get("delay_ms"));
        if (get("fail_init") != 0) return own_error(2);
        // A password still in its stored form starts with a NUL byte: the server forgot to restore it.
        const v2::io_value password = c.get("password", v2::io_value());
        if (const auto* text = password.get_if<v2::utility::string>();
            text && text->size() > 0 && text->c_str()[0] == '\0')
            return own_error(3);
        return {};
    }
    v2::io_error start_connecting(ifc::io_connection_observer*) override {
        if (fail_start_) return own_error(2);
        notify(v2::connectivity_state::connecting);
        notify(v2::connectivity_state::connected);
        return {};
    }
    void add_connectivity_observer(ifc::io_connection_observer* o) override {
        std::lock_guard lock(observer_mutex_);
        observers_.push_back(o);
    }
    void remove_connectivity_observer(ifc::io_connection_observer* o) override {
        std::lock_guard lock(observer_mutex_);
        std::erase(observers_, o);
    }
    v2::io_error connect() override { return {}; }
    void disconnect() override {}

    v2::io_error authenticate(v2::utility::string_view username, v2::utility::string_view password,
                              v2::utility::string_view,
                              const object_ptr<ifc::async_authentication_callback>& cb) override {
        const std::string name(username.view()), secret(password.view());
        return answer(cb, [this, name, secret](const object_ptr<ifc::async_authentication_callback>& c) {
            v2::authentication_result result;
            if (!((name == "alice" && secret == "secret") || (name == "bob" && secret == "hunter22"))) {
                c->complete(result, v2::make_io_error(v2::auth_errc::invalid_credentials));
                return;
            }
            result.user = user(name == "alice" ? alice_id : bob_id);
            if (name == "alice") {
                result.groups = v2::utility::array<v2::auth_groupdata>{
                    make_group(operators_id, "operators", {staff_id}), make_group(staff_id, "staff", {})};
            }
            result.mfa_id = v2::utility::string("mfa-1");
            result.mfa_state = mfa_state_;
            c->complete(result, {});
        });
    }
    v2::io_error verify_mfa_otp(v2::utility::string_view, v2::utility::string_view code,
                                const object_ptr<ifc::async_verify_mfa_otp_callback>& cb) override {
        const std::string text(code.view());
        return answer(cb, [text](const auto& c) {
            if (text == "123456")
                c->complete({});
            else if (text == "654321")
                c->complete(v2::make_io_error(v2::auth_errc::too_many_login_attempts));
            else
                c->complete(v2::make_io_error(v2::auth_errc::invalid_credentials));
        });
    }
    v2::io_error change_auth_secret(v2::utility::string_view, v2::utility::string_view, v2::utility::string_view,
                                    const object_ptr<ifc::async_change_auth_secret_callback>& cb) override {
        return answer(cb, [](const auto& c) { c->complete({}); });
    }
    v2::io_error create_user(v2::utility::string_view, v2::utility::string_view, const v2::auth_user_creation&,
                             const object_ptr<ifc::async_create_authentication_user_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error delete_user(v2::guid, const object_ptr<ifc::async_delete_authentication_user_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error modify_user(v2::guid, const v2::auth_user_modification&,
                             const object_ptr<ifc::async_modify_authentication_user_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error get_user_by_name(v2::utility::string_view username,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>& cb) override {
        const std::string name(username.view());
        return answer(cb, [this, name](const auto& c) {
            if (name == "alice" || name == "bob")
                c->complete(user(name == "alice" ? alice_id : bob_id), {});
            else
                c->complete(v2::auth_userdata{}, own_error(1));
        });
    }
    v2::io_error get_user_by_guid(v2::guid id,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>& cb) override {
        return answer(cb, [this, id](const auto& c) {
            if (id == alice_id || id == bob_id)
                c->complete(user(id), {});
            else
                c->complete(v2::auth_userdata{}, own_error(1));
        });
    }
    v2::io_error list_users(const object_ptr<ifc::async_list_authentication_userdata_callback>& cb) override {
        return answer(cb, [this](const auto& c) {
            const v2::auth_userdata users[] = {user(alice_id), user(bob_id)};
            c->complete(v2::utility::data_view<const v2::auth_userdata>(users), {});
        });
    }
    v2::io_error reset_mfa(v2::guid, const object_ptr<ifc::async_modify_authentication_user_callback>& cb) override {
        return answer(cb, [](const auto& c) { c->complete({}); });
    }
    v2::io_error mfa_reserved_1() override { return v2::make_io_error(v2::auth_errc::not_supported); }
    v2::io_error setup_mfa_otp(v2::guid, const object_ptr<ifc::async_setup_mfa_otp_callback>& cb) override {
        return answer(cb, [](const auto& c) {
            v2::auth_otp_time_based totp;
            totp.secret = v2::utility::string("JBSWY3DPEHPK3PXP");
            totp.code_length = 6;
            totp.hmac_algorithm = v2::utility::string("SHA1");
            totp.time_step_period = 30;
            v2::auth_otp_prepare_result result;
            result.parameters = v2::auth_otp_parameters(std::move(totp));
            result.mfa_id = v2::utility::string("setup-1");
            c->complete(result, {});
        });
    }
    v2::io_error mfa_reserved_2() override { return v2::make_io_error(v2::auth_errc::not_supported); }
    v2::io_error create_group(v2::utility::string_view, const v2::auth_group_creation&,
                              const object_ptr<ifc::async_create_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error delete_group(v2::guid, const object_ptr<ifc::async_delete_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error modify_group(v2::guid, const v2::auth_group_modification&,
                              const object_ptr<ifc::async_modify_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error get_group_by_name(v2::utility::string_view,
                                   const object_ptr<ifc::async_get_authentication_groupdata_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error get_group_by_guid(v2::guid id,
                                   const object_ptr<ifc::async_get_authentication_groupdata_callback>& cb) override {
        return answer(cb, [id](const auto& c) {
            if (id == operators_id)
                c->complete(make_group(operators_id, "operators", {staff_id}), {});
            else if (id == staff_id)
                c->complete(make_group(staff_id, "staff", {}), {});
            else
                c->complete(v2::auth_groupdata{}, v2::make_io_error(v2::auth_errc::group_not_found));
        });
    }
    v2::io_error list_groups(const object_ptr<ifc::async_list_authentication_groupdata_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error assign_user_to_group(v2::guid, v2::utility::data_view<const v2::guid>,
                                      const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error assign_group_to_group(v2::guid, v2::utility::data_view<const v2::guid>,
                                       const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error remove_user_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error remove_group_from_group(
        v2::guid, v2::utility::data_view<const v2::guid>,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::io_error password_requirements(const object_ptr<ifc::async_password_requirements_callback>&) override {
        return v2::make_io_error(v2::auth_errc::not_supported);
    }
    v2::utility::array<v2::utility::string> generate_recovery_keys(v2::utility::string_view) override { return {}; }

private:
    v2::auth_userdata user(v2::guid id) const {
        v2::auth_userdata u;
        u.guid(id);
        u.username(id == alice_id ? "alice" : "bob");
        u.security_token(id == alice_id ? "alice-token" : "bob-token");
        u.disabled(false);
        u.network_trust_requirement(static_cast<v2::auth_network_trust_requirement>(trust_));
        if (id == alice_id) {
            const v2::guid direct[] = {operators_id};
            const v2::guid all[] = {operators_id, staff_id};
            u.groups_direct(direct);
            u.groups(all);
        }
        return u;
    }

    template <typename Callback, typename F>
    v2::io_error answer(const object_ptr<Callback>& cb, F body) {
        switch (mode_) {
            case 0:
                body(cb);
                return {};
            case 2:
                return {};  // dropped: the reference goes without a completion
            case 3:
                body(cb);
                body(cb);
                return {};
            default:
                worker_->post([cb, body, delay = delay_] {
                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                    body(cb);
                });
                return {};
        }
    }

    void notify(v2::connectivity_state s) {
        std::lock_guard lock(observer_mutex_);
        for (auto* o : observers_) o->state_changed(s);
    }

    v2::backend_query backend_;
    int mode_ = 0;
    bool fail_start_ = false;
    std::int32_t mfa_state_ = 0;
    std::uint32_t trust_ = 0;
    std::chrono::milliseconds delay_{0};
    std::mutex observer_mutex_;
    std::vector<ifc::io_connection_observer*> observers_;
    std::unique_ptr<worker> worker_ = std::make_unique<worker>();
};

}  // namespace

LUMO_IOSDK_PLUGIN_EXPORT void TEST_REALM_FACTORY_NAME(ifc::auth_extension** out, ifc::backend_context* context,
                                                      v2::io_error* error) {
#ifdef TEST_REALM_FACTORY_FAILS
    (void)context;
    *out = nullptr;
    *error = v2::make_io_error(v2::io_errc::unhandled_exception);
#else
    ifc::create_extension_instance<test_realm>(out, context, error);
#endif
}
