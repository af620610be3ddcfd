// The user-database realm: users, groups (nested), roles and memberships in "user.sqlite" in the realm's private
// directory, passwords as Argon2id hashes checked against the configured password rules. One worker thread does
// every database access and every hash, fed by a bounded queue; a full queue answers "not connected" at once.
// Nothing secret (password, hash, security token, recovery key) is ever logged.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>
#include <sqlite3.h>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>
#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>
#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/result.hpp>
#include <lumo/user_db_realm/user_db_schema.hpp>
#include <lumo/utils/crypto/argon2.hpp>

#include "second_factor.hpp"
#include "sql_query.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;
using lumo::user_db_realm::query;
using v2::auth_errc;

v2::io_error auth_error(auth_errc e) { return v2::make_io_error(e); }

struct settings {
    v2::auth_password_requirements password;
    std::int64_t max_login_attempts = 5;
    std::int64_t lockout_seconds = 300;
    std::uint32_t memory_cost = 65536;  // KiB
    std::uint32_t iterations = 3;
    std::uint32_t lanes = 1;
    std::size_t queue_capacity = 64;
};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("random source failed");
    return lumo::user_db_realm::hex_lower(raw);
}

v2::utility::string_view sv(const std::string& s) noexcept { return v2::utility::string_view(std::string_view(s)); }

std::string guid_text(const v2::guid& g) {
    const auto s = g.str();
    return std::string(s.c_str(), s.size());
}

const char* trust_text(v2::auth_network_trust_requirement r) {
    switch (r) {
        case v2::auth_network_trust_requirement::untrusted_with_mfa:
            return "untrusted_with_mfa";
        case v2::auth_network_trust_requirement::trusted_skip_mfa:
            return "trusted_skip_mfa";
        case v2::auth_network_trust_requirement::trusted:
            return "trusted";
        default:
            return "untrusted";
    }
}

v2::auth_network_trust_requirement trust_value(std::string_view t) {
    if (t == "untrusted_with_mfa") return v2::auth_network_trust_requirement::untrusted_with_mfa;
    if (t == "trusted_skip_mfa") return v2::auth_network_trust_requirement::trusted_skip_mfa;
    if (t == "trusted") return v2::auth_network_trust_requirement::trusted;
    return v2::auth_network_trust_requirement::untrusted;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return name.find_first_not_of(' ') != std::string_view::npos;
}

class worker {
public:
    explicit worker(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}
    ~worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            jobs_.clear();  // requests still queued are dropped: their callers learn it as abandoned requests
        }
        cv_.notify_all();
        thread_.join();
    }
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || jobs_.size() >= capacity_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// The library's own copy of SQLite keeps global state; it is released with the last realm object, so that
// unloading the library leaves nothing behind.
std::mutex instances_mutex;
int instances = 0;

class user_db_realm final : public v2::make_object_implementation<ifc::auth_extension> {
public:
    explicit user_db_realm(ifc::backend_context* context) : backend_(context) {
        std::lock_guard lock(instances_mutex);
        ++instances;
    }
    ~user_db_realm() override {
        worker_.reset();
        mfa_.reset();
        throttle_.reset();
        database_ = lumo::sqlite3pp::database();
        std::lock_guard lock(instances_mutex);
        if (--instances == 0) sqlite3_shutdown();
    }

    v2::io_version version() override { return v2::io_version{1, 0, 0, 0}; }
    v2::utility::string internal_name() override { return v2::utility::string("user_db_realm"); }
    v2::utility::string display_name() override { return v2::utility::string("User Database"); }
    v2::utility::string description() override {
        return v2::utility::string("Authentication realm using an internal SQLite database.");
    }
    v2::utility::enum_bitset<v2::auth_features> features() override {
        return {v2::auth_features::user_change_password, v2::auth_features::manage_users};
    }
    v2::config::config_template configuration_template() override { return {}; }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }

    v2::io_error init(const v2::config::store& c) override {
        try {
            const auto get = [&](const char* key, long long fallback, long long low, long long high) -> long long {
                if (!c.has(key)) return fallback;
                const long long v = v2::get_as<long long>(c.get(key));
                if (v < low || v > high) throw std::out_of_range(key);
                return v;
            };
            s_.password.min_length = static_cast<std::uint32_t>(get("password.min_length", 0, 0, 1024));
            s_.password.num_uppercase = static_cast<std::uint32_t>(get("password.num_uppercase", 0, 0, 1024));
            s_.password.num_lowercase = static_cast<std::uint32_t>(get("password.num_lowercase", 0, 0, 1024));
            s_.password.num_digit = static_cast<std::uint32_t>(get("password.num_digit", 0, 0, 1024));
            s_.password.num_special = static_cast<std::uint32_t>(get("password.num_special", 0, 0, 1024));
            s_.max_login_attempts = get("lockout.max_attempts", 5, 1, 1000000);
            s_.lockout_seconds = get("lockout.duration", 300, 0, 365LL * 86400);
            s_.memory_cost = static_cast<std::uint32_t>(get("argon2.memory_cost", 65536, 8, 1 << 20));
            s_.iterations = static_cast<std::uint32_t>(get("argon2.iterations", 3, 1, 64));
            s_.lanes = static_cast<std::uint32_t>(get("argon2.lanes", 1, 1, 64));
            s_.queue_capacity = static_cast<std::size_t>(get("queue.capacity", 64, 1, 100000));
            if (s_.memory_cost < 8 * s_.lanes) throw std::out_of_range("argon2.memory_cost");
            return {};
        } catch (const std::exception& e) {
            log(v2::log_severity_level::error, std::string("Invalid realm configuration: ") + e.what());
            return v2::make_io_error(v2::io_errc::invalid_property);
        }
    }

    v2::io_error start_connecting(ifc::io_connection_observer* observer) override {
        if (observer) add_connectivity_observer(observer);
        try {
            open_database();
            throttle_.emplace(db(), lumo::user_db_realm::lockout_policy{s_.max_login_attempts, s_.lockout_seconds},
                              now_seconds);
            mfa_.emplace(db(), *throttle_);
            worker_ = std::make_unique<worker>(s_.queue_capacity);
        } catch (const std::exception& e) {
            log(v2::log_severity_level::error, std::string("Failed to open the user database: ") + e.what());
            return auth_error(auth_errc::not_connected);
        }
        notify(v2::connectivity_state::connected);
        return {};
    }
    void add_connectivity_observer(ifc::io_connection_observer* o) override {
        std::lock_guard lock(observer_mutex_);
        observers_.push_back(o);
        if (worker_ && o) o->state_changed(v2::connectivity_state::connected);
    }
    void remove_connectivity_observer(ifc::io_connection_observer* o) override {
        std::lock_guard lock(observer_mutex_);
        std::erase(observers_, o);
    }
    v2::io_error connect() override { return {}; }
    void disconnect() override {}

    // ---- users ------------------------------------------------------------------------------------------

    v2::io_error authenticate(v2::utility::string_view username, v2::utility::string_view password,
                              v2::utility::string_view recovery_key,
                              const object_ptr<ifc::async_authentication_callback>& cb) override {
        return post(cb, [this, name = std::string(username.view()), secret = std::string(password.view()),
                         recovery = std::string(recovery_key.view())](
                            const object_ptr<ifc::async_authentication_callback>& c) mutable {
            v2::authentication_result result;
            std::string id;
            const auto outcome = check_password(name, secret, &id);
            if (outcome != auth_errc::success) {
                c->complete(result, auth_error(outcome));
                return;
            }
            if (mfa_->enabled(id)) {
                if (!recovery.empty()) {
                    // A recovery key stands in for the code, once.
                    if (!mfa_->use_recovery_key(id, recovery)) {
                        throttle_->failed(id);
                        log(v2::log_severity_level::info, "Login refused: wrong recovery key.");
                        c->complete(result, auth_error(auth_errc::invalid_credentials));
                        return;
                    }
                    throttle_->succeeded(id);
                } else {
                    result.mfa_state = 1;
                    result.mfa_id = v2::utility::string(sv(mfa_->begin_login(id)));
                }
            }
            result.user = load_user_by_name(name);
            const auto all = result.user.groups();
            std::vector<v2::auth_groupdata> groups;
            for (const auto& g : all) groups.push_back(load_group(g));
            result.groups = v2::utility::array<v2::auth_groupdata>(groups.data(), groups.size());
            c->complete(result, {});
        });
    }

    v2::io_error verify_mfa_otp(v2::utility::string_view mfa_id, v2::utility::string_view code,
                                const object_ptr<ifc::async_verify_mfa_otp_callback>& cb) override {
        return post(cb, [this, id = std::string(mfa_id.view()), otp = std::string(code.view())](const auto& c) {
            const auto outcome = mfa_->verify(id, otp);
            if (outcome != auth_errc::success) log(v2::log_severity_level::info, "One-time code refused.");
            c->complete(outcome == auth_errc::success ? v2::io_error{} : auth_error(outcome));
        });
    }

    v2::io_error change_auth_secret(v2::utility::string_view username, v2::utility::string_view current,
                                    v2::utility::string_view next,
                                    const object_ptr<ifc::async_change_auth_secret_callback>& cb) override {
        return post(cb, [this, name = std::string(username.view()), old_secret = std::string(current.view()),
                         new_secret = std::string(next.view())](const auto& c) {
            const auto outcome = check_password(name, old_secret);
            if (outcome != auth_errc::success) return c->complete(auth_error(outcome));
            if (!meets_policy(new_secret)) return c->complete(auth_error(auth_errc::weak_password));
            query q(db(),
                    "UPDATE [Users] SET [password_hash] = ?1, [password_timestamp] = ?2, [security_token] = ?3 "
                    "WHERE [username] = ?4");
            q.bind(1, hasher().hash(new_secret)).bind(2, now_seconds()).bind(3, random_hex(32)).bind(4, name).step();
            c->complete({});
        });
    }

    v2::io_error create_user(v2::utility::string_view username, v2::utility::string_view password,
                             const v2::auth_user_creation& u,
                             const object_ptr<ifc::async_create_authentication_user_callback>& cb) override {
        if (!valid_name(username.view())) return auth_error(auth_errc::invalid_username);
        if (!meets_policy(password.view())) return auth_error(auth_errc::weak_password);
        std::optional<std::int64_t> logout;
        if (u.attributes.has("autoLogoutDuration")) logout = parse_seconds(u.attributes.get("autoLogoutDuration"));
        const bool force_expired = forced_expiry(u.attributes) == true;
        return post(
            cb, [this, name = std::string(username.view()), secret = std::string(password.view()),
                 validity = u.password_validity_duration, first = std::string(u.first_name.c_str()),
                 middle = std::string(u.middle_name.c_str()), last = std::string(u.last_name.c_str()),
                 locale = std::string(u.locale.c_str()), description = std::string(u.description.c_str()),
                 trust = u.network_trust_requirement, disabled = u.disabled, logout, force_expired](const auto& c) {
                query q(db(),
                        "INSERT INTO [Users] ([guid], [username], [locale], [first_name], [middle_name], [last_name], "
                        "[password_hash], [password_timestamp], [password_valid_for], [security_token], [disabled], "
                        "[auto_logout_duration], [description], [network_trust_requirement]) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
                q.bind(1, guid_text(v2::guid::make_random())).bind(2, name);
                if (locale.empty())
                    q.bind_null(3);
                else
                    q.bind(3, locale);
                q.bind(4, first).bind(5, middle).bind(6, last).bind(7, hasher().hash(secret));
                // A password that must be changed at once is recorded as never changed.
                q.bind(8, force_expired ? std::int64_t{0} : now_seconds());
                if (validity > 0)
                    q.bind(9, validity);
                else
                    q.bind_null(9);
                q.bind(10, random_hex(32)).bind(11, std::int64_t{disabled ? 1 : 0});
                if (logout)
                    q.bind(12, *logout);
                else
                    q.bind_null(12);
                q.bind(13, description).bind(14, trust_text(trust));
                c->complete(q.run_checked() ? v2::io_error{} : auth_error(auth_errc::user_already_exists));
            });
    }

    v2::io_error delete_user(v2::guid user,
                             const object_ptr<ifc::async_delete_authentication_user_callback>& cb) override {
        return post(cb, [this, user](const auto& c) {
            query q(db(), "DELETE FROM [Users] WHERE [guid] = ?1");
            q.bind(1, guid_text(user)).step();
            c->complete(sqlite3_changes(db()) > 0 ? v2::io_error{} : auth_error(auth_errc::user_not_found));
        });
    }

    v2::io_error modify_user(v2::guid user, const v2::auth_user_modification& m,
                             const object_ptr<ifc::async_modify_authentication_user_callback>& cb) override {
        // The request goes when the call returns: take copies of what the job needs.
        struct change {
            std::string column;
            std::optional<std::string> text;
            std::optional<std::int64_t> number;
        };
        std::vector<change> changes;
        std::optional<std::string> password;
        const auto text = [&](const char* column, const v2::optional_field<v2::utility::string>& f) {
            if (f) changes.push_back({column, std::string(f->c_str(), f->size()), std::nullopt});
        };
        text("first_name", m.first_name);
        text("middle_name", m.middle_name);
        text("last_name", m.last_name);
        text("locale", m.locale);
        text("description", m.description);
        if (m.password) {
            password = std::string(m.password->c_str(), m.password->size());
            if (!meets_policy(*password)) return auth_error(auth_errc::weak_password);
        }
        if (m.password_validity_duration) {
            changes.push_back(
                {"password_valid_for", std::nullopt,
                 *m.password_validity_duration > 0 ? std::optional(*m.password_validity_duration) : std::nullopt});
        }
        if (m.network_trust_requirement)
            changes.push_back({"network_trust_requirement", trust_text(*m.network_trust_requirement), std::nullopt});
        if (m.disabled) changes.push_back({"disabled", std::nullopt, *m.disabled ? 1 : 0});
        std::optional<bool> force_expired;
        if (m.attributes) {
            force_expired = forced_expiry(*m.attributes);
            std::optional<std::int64_t> logout;
            if (m.attributes->has("autoLogoutDuration"))
                logout = parse_seconds(m.attributes->get("autoLogoutDuration"));
            changes.push_back({"auto_logout_duration", std::nullopt, logout});
        }
        return post(cb, [this, user, changes = std::move(changes), password = std::move(password),
                         keep = m.keep_security_token, force_expired](const auto& c) {
            const std::string id = guid_text(user);
            if (!user_exists(id)) return c->complete(auth_error(auth_errc::user_not_found));
            exec("SAVEPOINT modify_user");
            try {
                for (const auto& ch : changes) {
                    // Column names come from the fixed list above, never from the request.
                    query q(db(), ("UPDATE [Users] SET [" + ch.column + "] = ?1 WHERE [guid] = ?2").c_str());
                    if (ch.text)
                        q.bind(1, *ch.text);
                    else if (ch.number)
                        q.bind(1, *ch.number);
                    else
                        q.bind_null(1);
                    q.bind(2, id).step();
                }
                if (password) {
                    query q(db(),
                            "UPDATE [Users] SET [password_hash] = ?1, [password_timestamp] = ?2, "
                            "[invalid_logins] = 0 WHERE [guid] = ?3");
                    q.bind(1, hasher().hash(*password)).bind(2, now_seconds()).bind(3, id).step();
                }
                if (force_expired == true) {
                    query q(db(), "UPDATE [Users] SET [password_timestamp] = 0 WHERE [guid] = ?1");
                    q.bind(1, id).step();
                } else if (force_expired == false) {
                    // Lifting a forced expiry starts the password's validity now; a real change date stays.
                    query q(db(),
                            "UPDATE [Users] SET [password_timestamp] = ?1 WHERE [guid] = ?2 AND "
                            "([password_timestamp] IS NULL OR [password_timestamp] <= 0)");
                    q.bind(1, now_seconds()).bind(2, id).step();
                }
                if (password && !keep) {
                    query q(db(), "UPDATE [Users] SET [security_token] = ?1 WHERE [guid] = ?2");
                    q.bind(1, random_hex(32)).bind(2, id).step();
                }
                exec("RELEASE modify_user");
            } catch (...) {
                exec("ROLLBACK TO modify_user");
                exec("RELEASE modify_user");
                throw;
            }
            c->complete({});
        });
    }

    v2::io_error get_user_by_name(v2::utility::string_view username,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>& cb) override {
        return post(cb, [this, name = std::string(username.view())](const auto& c) {
            if (!user_name_exists(name)) return c->complete(v2::auth_userdata{}, auth_error(auth_errc::user_not_found));
            c->complete(load_user_by_name(name), {});
        });
    }

    v2::io_error get_user_by_guid(v2::guid user,
                                  const object_ptr<ifc::async_get_authentication_userdata_callback>& cb) override {
        return post(cb, [this, user](const auto& c) {
            query q(db(), "SELECT [username] FROM [Users] WHERE [guid] = ?1");
            q.bind(1, guid_text(user));
            if (!q.step()) return c->complete(v2::auth_userdata{}, auth_error(auth_errc::user_not_found));
            c->complete(load_user_by_name(q.text(0)), {});
        });
    }

    v2::io_error list_users(const object_ptr<ifc::async_list_authentication_userdata_callback>& cb) override {
        return post(cb, [this](const auto& c) {
            std::vector<std::string> names;
            query q(db(), "SELECT [username] FROM [Users] ORDER BY [username]");
            while (q.step()) names.push_back(q.text(0));
            std::vector<v2::auth_userdata> users;
            for (const auto& n : names) users.push_back(load_user_by_name(n));
            c->complete(v2::utility::data_view<const v2::auth_userdata>(users.data(), users.size()), {});
        });
    }

    v2::io_error reset_mfa(v2::guid user,
                           const object_ptr<ifc::async_modify_authentication_user_callback>& cb) override {
        return post(cb, [this, user](const auto& c) {
            const std::string id = guid_text(user);
            if (!user_exists(id)) return c->complete(auth_error(auth_errc::user_not_found));
            mfa_->reset(id);
            c->complete({});
        });
    }
    v2::io_error mfa_reserved_1() override { return auth_error(auth_errc::not_supported); }
    v2::io_error setup_mfa_otp(v2::guid user, const object_ptr<ifc::async_setup_mfa_otp_callback>& cb) override {
        return post(cb, [this, user](const auto& c) {
            const std::string id = guid_text(user);
            if (!user_exists(id))
                return c->complete(v2::auth_otp_prepare_result{}, auth_error(auth_errc::user_not_found));
            lumo::user_db_realm::totp_enrolment enrolment;
            const auto outcome = mfa_->begin_enrolment(id, enrolment);
            if (outcome != auth_errc::success) return c->complete(v2::auth_otp_prepare_result{}, auth_error(outcome));
            v2::auth_otp_time_based totp;
            totp.secret = v2::utility::string(sv(enrolment.secret));
            totp.code_length = enrolment.code_length;
            totp.hmac_algorithm = v2::utility::string("SHA1");
            totp.time_step_period = enrolment.time_step_period;
            v2::auth_otp_prepare_result result;
            result.parameters = v2::auth_otp_parameters(std::move(totp));
            result.mfa_id = v2::utility::string(sv(enrolment.mfa_id));
            c->complete(result, {});
        });
    }
    v2::io_error mfa_reserved_2() override { return auth_error(auth_errc::not_supported); }

    // ---- groups -----------------------------------------------------------------------------------------

    v2::io_error create_group(v2::utility::string_view groupname, const v2::auth_group_creation& g,
                              const object_ptr<ifc::async_create_authentication_group_callback>& cb) override {
        // Access rules match bare group names: a group named like a built-in one ("@user", ...) would carry its
        // rights, so names starting with "@" stay reserved.
        if (!valid_name(groupname.view()) || groupname.view().front() == '@')
            return auth_error(auth_errc::invalid_username);
        std::vector<std::pair<std::string, std::uint32_t>> roles;
        for (const auto [role, access] : g.roles) roles.emplace_back(std::string(role.view()), access.bits());
        return post(cb, [this, name = std::string(groupname.view()), description = std::string(g.description.c_str()),
                         roles = std::move(roles)](const auto& c) {
            const std::string id = guid_text(v2::guid::make_random());
            exec("SAVEPOINT create_group");
            query q(db(), "INSERT INTO [Groups] ([guid], [groupname], [description]) VALUES (?1, ?2, ?3)");
            if (!q.bind(1, id).bind(2, name).bind(3, description).run_checked()) {
                exec("RELEASE create_group");
                return c->complete(auth_error(auth_errc::group_already_exists));
            }
            store_roles(id, roles);
            exec("RELEASE create_group");
            c->complete({});
        });
    }

    v2::io_error delete_group(v2::guid group,
                              const object_ptr<ifc::async_delete_authentication_group_callback>& cb) override {
        return post(cb, [this, group](const auto& c) {
            query q(db(), "DELETE FROM [Groups] WHERE [guid] = ?1");
            q.bind(1, guid_text(group)).step();
            c->complete(sqlite3_changes(db()) > 0 ? v2::io_error{} : auth_error(auth_errc::group_not_found));
        });
    }

    v2::io_error modify_group(v2::guid group, const v2::auth_group_modification& m,
                              const object_ptr<ifc::async_modify_authentication_group_callback>& cb) override {
        std::optional<std::vector<std::pair<std::string, std::uint32_t>>> roles;
        if (m.roles) {
            roles.emplace();
            for (const auto [role, access] : *m.roles) roles->emplace_back(std::string(role.view()), access.bits());
        }
        std::optional<std::string> description;
        if (m.description) description = std::string(m.description->c_str(), m.description->size());
        return post(cb, [this, group, roles = std::move(roles), description = std::move(description)](const auto& c) {
            const std::string id = guid_text(group);
            if (!group_exists(id)) return c->complete(auth_error(auth_errc::group_not_found));
            exec("SAVEPOINT modify_group");
            if (description) {
                query q(db(), "UPDATE [Groups] SET [description] = ?1 WHERE [guid] = ?2");
                q.bind(1, *description).bind(2, id).step();
            }
            if (roles) {
                query q(db(), "DELETE FROM [Roles] WHERE [group_guid] = ?1");
                q.bind(1, id).step();
                store_roles(id, *roles);
            }
            exec("RELEASE modify_group");
            c->complete({});
        });
    }

    v2::io_error get_group_by_name(v2::utility::string_view groupname,
                                   const object_ptr<ifc::async_get_authentication_groupdata_callback>& cb) override {
        return post(cb, [this, name = std::string(groupname.view())](const auto& c) {
            query q(db(), "SELECT [guid] FROM [Groups] WHERE [groupname] = ?1");
            q.bind(1, name);
            if (!q.step()) return c->complete(v2::auth_groupdata{}, auth_error(auth_errc::group_not_found));
            c->complete(load_group(v2::guid::from_string(sv(q.text(0)))), {});
        });
    }

    v2::io_error get_group_by_guid(v2::guid group,
                                   const object_ptr<ifc::async_get_authentication_groupdata_callback>& cb) override {
        return post(cb, [this, group](const auto& c) {
            if (!group_exists(guid_text(group)))
                return c->complete(v2::auth_groupdata{}, auth_error(auth_errc::group_not_found));
            c->complete(load_group(group), {});
        });
    }

    v2::io_error list_groups(const object_ptr<ifc::async_list_authentication_groupdata_callback>& cb) override {
        return post(cb, [this](const auto& c) {
            std::vector<std::string> ids;
            query q(db(), "SELECT [guid] FROM [Groups] ORDER BY [groupname]");
            while (q.step()) ids.push_back(q.text(0));
            std::vector<v2::auth_groupdata> groups;
            for (const auto& id : ids) groups.push_back(load_group(v2::guid::from_string(sv(id))));
            c->complete(v2::utility::data_view<const v2::auth_groupdata>(groups.data(), groups.size()), {});
        });
    }

    v2::io_error assign_user_to_group(
        v2::guid group, v2::utility::data_view<const v2::guid> users,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>& cb) override {
        return membership(cb, group, users, false, true);
    }
    v2::io_error assign_group_to_group(
        v2::guid group, v2::utility::data_view<const v2::guid> members,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>& cb) override {
        return membership(cb, group, members, true, true);
    }
    v2::io_error remove_user_from_group(
        v2::guid group, v2::utility::data_view<const v2::guid> users,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>& cb) override {
        return membership(cb, group, users, false, false);
    }
    v2::io_error remove_group_from_group(
        v2::guid group, v2::utility::data_view<const v2::guid> members,
        const object_ptr<ifc::async_assign_to_authentication_group_callback>& cb) override {
        return membership(cb, group, members, true, false);
    }

    v2::io_error password_requirements(const object_ptr<ifc::async_password_requirements_callback>& cb) override {
        cb->complete(s_.password, {});
        return {};
    }

    // Runs on the worker like every database access; the caller waits. Empty for an unknown user or when the
    // realm cannot take the request.
    v2::utility::array<v2::utility::string> generate_recovery_keys(v2::utility::string_view user_guid) override {
        if (!worker_) return {};
        auto done = std::make_shared<std::promise<std::vector<std::string>>>();
        auto future = done->get_future();
        const bool queued = worker_->post([this, done, id = std::string(user_guid.view())] {
            try {
                done->set_value(user_exists(id) ? mfa_->new_recovery_keys(id) : std::vector<std::string>{});
            } catch (const std::exception& e) {
                log(v2::log_severity_level::error, std::string("Recovery key generation failed: ") + e.what());
                done->set_value({});
            }
        });
        if (!queued) return {};
        std::vector<std::string> keys;
        try {
            keys = future.get();
        } catch (const std::future_error&) {
            return {};  // the realm went away with the request queued
        }
        std::vector<v2::utility::string> out;
        for (const auto& k : keys) out.emplace_back(sv(k));
        return v2::utility::array<v2::utility::string>(out.data(), out.size());
    }

private:
    sqlite3* db() { return database_.handle(); }
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "database error";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }

    lumo::utils::argon2_hasher hasher() const {
        return lumo::utils::argon2_hasher{lumo::utils::argon2_variant::argon2id, 19, s_.memory_cost, s_.iterations,
                                          s_.lanes};
    }

    void log(v2::log_severity_level level, const std::string& text) noexcept {
        try {
            backend_.push_log_record(level, sv(text));
        } catch (...) {}
    }

    void notify(v2::connectivity_state s) {
        std::lock_guard lock(observer_mutex_);
        for (auto* o : observers_) o->state_changed(s);
    }

    void open_database() {
        const std::filesystem::path dir = backend_.private_extension_directory();
        if (dir.empty()) throw std::runtime_error("no private directory");
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        const auto file = dir / "user.sqlite";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw std::filesystem::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
        ::fchmod(fd, 0600);
        ::close(fd);
        database_ = lumo::sqlite3pp::database::open(file, lumo::sqlite3pp::database::read_write_flags);
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA busy_timeout = 5000");
        if (!lumo::user_db_realm::upgrade_user_db(database_)) throw std::runtime_error("user database is too new");
    }

    template <typename Callback, typename Job>
    v2::io_error post(const object_ptr<Callback>& cb, Job job) {
        if (!worker_) return auth_error(auth_errc::not_connected);
        const bool queued = worker_->post([this, cb, job = std::move(job)]() mutable {
            try {
                job(cb);
            } catch (const std::exception& e) {
                log(v2::log_severity_level::error, std::string("User database request failed: ") + e.what());
                fail(cb);
            }
        });
        return queued ? v2::io_error{} : auth_error(auth_errc::not_connected);
    }

    template <typename Callback>
    static void fail(const object_ptr<Callback>& cb) {
        const auto e = auth_error(auth_errc::unhandled_exception);
        if constexpr (std::is_base_of_v<ifc::async_authentication_callback, Callback>) {
            cb->complete(v2::authentication_result{}, e);
        } else if constexpr (std::is_base_of_v<ifc::async_get_authentication_userdata_callback, Callback>) {
            cb->complete(v2::auth_userdata{}, e);
        } else if constexpr (std::is_base_of_v<ifc::async_list_authentication_userdata_callback, Callback>) {
            cb->complete(v2::utility::data_view<const v2::auth_userdata>{}, e);
        } else if constexpr (std::is_base_of_v<ifc::async_get_authentication_groupdata_callback, Callback>) {
            cb->complete(v2::auth_groupdata{}, e);
        } else if constexpr (std::is_base_of_v<ifc::async_list_authentication_groupdata_callback, Callback>) {
            cb->complete(v2::utility::data_view<const v2::auth_groupdata>{}, e);
        } else if constexpr (std::is_base_of_v<ifc::async_setup_mfa_otp_callback, Callback>) {
            cb->complete(v2::auth_otp_prepare_result{}, e);
        } else {
            cb->complete(e);
        }
    }

    // The "passwordForceExpired" attribute: true, false, or nothing when absent or neither text.
    static std::optional<bool> forced_expiry(const v2::auth_attributemap& attributes) {
        if (!attributes.has("passwordForceExpired")) return std::nullopt;
        const std::string_view text = attributes.get("passwordForceExpired").view();
        if (text == "true") return true;
        if (text == "false") return false;
        return std::nullopt;
    }

    static std::optional<std::int64_t> parse_seconds(std::string_view text) {
        std::int64_t v = 0;
        if (text.empty() || text.size() > 18) return std::nullopt;
        for (char ch : text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + (ch - '0');
        }
        return v;
    }

    bool meets_policy(std::string_view password) const {
        std::uint32_t upper = 0, lower = 0, digit = 0, special = 0;
        for (unsigned char ch : password) {
            if (ch >= 'A' && ch <= 'Z')
                ++upper;
            else if (ch >= 'a' && ch <= 'z')
                ++lower;
            else if (ch >= '0' && ch <= '9')
                ++digit;
            else
                ++special;
        }
        return password.size() >= std::max<std::size_t>(1, s_.password.min_length) &&
               upper >= s_.password.num_uppercase && lower >= s_.password.num_lowercase &&
               digit >= s_.password.num_digit && special >= s_.password.num_special;
    }

    // The password check shared by login and password change, with the lockout after repeated failures. An
    // unknown user costs the same hash as a known one.
    auth_errc check_password(const std::string& name, const std::string& secret, std::string* user_id = nullptr) {
        query q(db(), "SELECT [guid], [password_hash], [disabled] FROM [Users] WHERE [username] = ?1");
        q.bind(1, name);
        if (!q.step()) {
            // Made on first need (on this worker thread), so start-up does not pay for it.
            if (dummy_hash_.empty()) dummy_hash_ = hasher().hash(random_hex(16));
            (void)lumo::utils::argon2_verify(dummy_hash_, secret);
            return auth_errc::invalid_credentials;
        }
        const std::string id = q.text(0);
        const std::string hash = q.text(1);
        const bool disabled = q.integer(2) != 0;
        if (throttle_->locked(id)) return auth_errc::too_many_login_attempts;
        if (!lumo::utils::argon2_verify(hash, secret)) {
            throttle_->failed(id);
            log(v2::log_severity_level::info, "Login refused: wrong password.");
            return auth_errc::invalid_credentials;
        }
        // With a second factor the count runs on until the code or a recovery key is accepted: otherwise every
        // right password would buy fresh guesses at the code.
        if (!mfa_->enabled(id)) throttle_->succeeded(id);
        if (disabled) return auth_errc::invalid_credentials;
        if (user_id) *user_id = id;
        return auth_errc::success;
    }

    bool user_exists(const std::string& id) {
        query q(db(), "SELECT 1 FROM [Users] WHERE [guid] = ?1");
        return q.bind(1, id).step();
    }
    bool user_name_exists(const std::string& name) {
        query q(db(), "SELECT 1 FROM [Users] WHERE [username] = ?1");
        return q.bind(1, name).step();
    }
    bool group_exists(const std::string& id) {
        query q(db(), "SELECT 1 FROM [Groups] WHERE [guid] = ?1");
        return q.bind(1, id).step();
    }

    std::vector<v2::guid> column_guids(const char* sql, const std::string& id) {
        std::vector<v2::guid> out;
        query q(db(), sql);
        q.bind(1, id);
        while (q.step()) out.push_back(v2::guid::from_string(sv(q.text(0))));
        return out;
    }

    // Every group reachable upwards from the start groups, each once, in the order found.
    std::vector<v2::guid> ancestors(std::vector<v2::guid> start) {
        std::vector<v2::guid> out;
        std::set<v2::guid> seen;
        while (!start.empty()) {
            const v2::guid g = start.front();
            start.erase(start.begin());
            if (!seen.insert(g).second) continue;
            out.push_back(g);
            for (const auto& p :
                 column_guids("SELECT [parent_group] FROM [GroupMap] WHERE [member] = ?1", guid_text(g)))
                start.push_back(p);
        }
        return out;
    }

    v2::auth_userdata load_user_by_name(const std::string& name) {
        query q(db(),
                "SELECT [guid], [username], [locale], [first_name], [middle_name], [last_name], "
                "[password_timestamp], [password_valid_for], [security_token], [disabled], "
                "[auto_logout_duration], [description], [network_trust_requirement] FROM [Users] WHERE "
                "[username] = ?1");
        q.bind(1, name);
        if (!q.step()) throw std::runtime_error("user vanished");
        v2::auth_userdata u;
        const std::string id = q.text(0);
        u.guid(v2::guid::from_string(sv(id)));
        u.username(sv(q.text(1)));
        u.locale(sv(q.text(2)));
        u.first_name(sv(q.text(3)));
        u.middle_name(sv(q.text(4)));
        u.last_name(sv(q.text(5)));
        u.last_password_change(v2::io_timestamp(q.integer(6) * 10000000));
        u.password_validity_duration(q.is_null(7) ? -1 : q.integer(7));
        u.security_token(sv(q.text(8)));
        u.disabled(q.integer(9) != 0);
        if (!q.is_null(10)) u.attributes().set("autoLogoutDuration", sv(std::to_string(q.integer(10))));
        u.description(sv(q.text(11)));
        u.network_trust_requirement(trust_value(sv(q.text(12))));
        u.mfa_enabled(mfa_->enabled(id));
        u.missing_recovery_keys(mfa_->missing_recovery_keys(id));
        const auto direct = column_guids("SELECT [parent_group] FROM [UserMap] WHERE [member] = ?1", id);
        const auto all = ancestors(direct);
        u.groups_direct(v2::utility::data_view<const v2::guid>(direct.data(), direct.size()));
        u.groups(v2::utility::data_view<const v2::guid>(all.data(), all.size()));
        return u;
    }

    v2::auth_groupdata load_group(const v2::guid& group) {
        const std::string id = guid_text(group);
        query q(db(), "SELECT [groupname], [description] FROM [Groups] WHERE [guid] = ?1");
        q.bind(1, id);
        if (!q.step()) throw std::runtime_error("group vanished");
        v2::auth_groupdata g;
        g.guid(group);
        g.groupname(sv(q.text(0)));
        g.description(sv(q.text(1)));
        const auto direct = column_guids("SELECT [parent_group] FROM [GroupMap] WHERE [member] = ?1", id);
        auto all = ancestors(direct);
        g.groups_direct(v2::utility::data_view<const v2::guid>(direct.data(), direct.size()));
        g.groups(v2::utility::data_view<const v2::guid>(all.data(), all.size()));
        // Member groups only: the users of a group are found from the users' side.
        const auto members = column_guids("SELECT [member] FROM [GroupMap] WHERE [parent_group] = ?1", id);
        g.members(v2::utility::data_view<const v2::guid>(members.data(), members.size()));
        query r(db(), "SELECT [role], [access_mask] FROM [Roles] WHERE [group_guid] = ?1 AND [negative] = 0");
        r.bind(1, id);
        while (r.step()) {
            g.roles().add(sv(r.text(0)), v2::auth_role_access_set::from_bits(static_cast<std::uint32_t>(r.integer(1))));
        }
        return g;
    }

    void store_roles(const std::string& id, const std::vector<std::pair<std::string, std::uint32_t>>& roles) {
        for (const auto& [role, bits] : roles) {
            query q(db(), "INSERT OR REPLACE INTO [Roles] ([group_guid], [role], [access_mask]) VALUES (?1, ?2, ?3)");
            q.bind(1, id).bind(2, role).bind(3, static_cast<std::int64_t>(bits)).step();
        }
    }

    v2::io_error membership(const object_ptr<ifc::async_assign_to_authentication_group_callback>& cb, v2::guid group,
                            v2::utility::data_view<const v2::guid> members, bool groups, bool add) {
        std::vector<v2::guid> list(members.begin(), members.end());
        return post(cb, [this, group, list = std::move(list), groups, add](const auto& c) {
            const std::string parent = guid_text(group);
            if (!group_exists(parent)) return c->complete(auth_error(auth_errc::group_not_found));
            for (const auto& m : list) {
                const bool known = groups ? group_exists(guid_text(m)) : user_exists(guid_text(m));
                if (!known) {
                    return c->complete(auth_error(groups ? auth_errc::group_not_found : auth_errc::user_not_found));
                }
                if (groups && add) {
                    // A group may not end up inside itself, directly or through its parents.
                    const auto above = ancestors({group});
                    if (std::find(above.begin(), above.end(), m) != above.end()) {
                        log(v2::log_severity_level::warning, "Refused a group membership that would form a cycle.");
                        return c->complete(auth_error(auth_errc::unspecified_error));
                    }
                }
            }
            exec("SAVEPOINT membership");
            for (const auto& m : list) {
                const char* sql = add ? (groups ? "INSERT OR IGNORE INTO [GroupMap] VALUES (?1, ?2)"
                                                : "INSERT OR IGNORE INTO [UserMap] VALUES (?1, ?2)")
                                      : (groups ? "DELETE FROM [GroupMap] WHERE [parent_group] = ?1 AND [member] = ?2"
                                                : "DELETE FROM [UserMap] WHERE [parent_group] = ?1 AND [member] = ?2");
                query q(db(), sql);
                q.bind(1, parent).bind(2, guid_text(m)).step();
            }
            exec("RELEASE membership");
            c->complete({});
        });
    }

    v2::backend_query backend_;
    settings s_;
    lumo::sqlite3pp::database database_;
    std::string dummy_hash_;
    std::mutex observer_mutex_;
    std::vector<ifc::io_connection_observer*> observers_;
    std::optional<lumo::user_db_realm::login_throttle> throttle_;
    std::optional<lumo::user_db_realm::second_factor> mfa_;
    std::unique_ptr<worker> worker_;
};

}  // namespace

LUMO_IOSDK_PLUGIN_EXPORT void CreateAuthRealmInstance2(ifc::auth_extension** out, ifc::backend_context* context,
                                                       v2::io_error* error) {
    ifc::create_extension_instance<user_db_realm>(out, context, error);
}
