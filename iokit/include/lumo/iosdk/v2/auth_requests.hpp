#pragma once

// Plain records that travel with the calls of an authentication realm. Their
// texts and arrays are SDK containers whose storage comes from the SDK
// allocator, so the side that did not build a record may still destroy it.

#include <cstdint>
#include <new>
#include <utility>

#include <lumo/iosdk/v2/auth.hpp>

namespace lumo::iosdk::v2 {

// A value that may be absent: a presence flag followed by the value. An absent
// field of a modification record leaves that property unchanged.
template <typename T>
struct optional_field {
    bool present = false;
    T value{};

    optional_field() = default;
    optional_field(const T& v) : present(true), value(v) {}
    optional_field(T&& v) : present(true), value(std::move(v)) {}

    optional_field& operator=(const T& v) {
        value = v;
        present = true;
        return *this;
    }
    optional_field& operator=(T&& v) {
        value = std::move(v);
        present = true;
        return *this;
    }

    bool has_value() const noexcept { return present; }
    explicit operator bool() const noexcept { return present; }
    const T& operator*() const noexcept { return value; }
    T& operator*() noexcept { return value; }
    const T* operator->() const noexcept { return &value; }
    T* operator->() noexcept { return &value; }

    void reset() {
        value = T{};
        present = false;
    }
};

struct authentication_result {
    auth_userdata user;
    utility::array<auth_groupdata> groups;
    // Identifies a pending second-factor step; read only when mfa_state is 1 or 2.
    utility::string mfa_id;
    // 0: signed in; 1 or 2: the password was accepted, a second factor is due.
    std::int32_t mfa_state = 0;
};

struct auth_password_requirements {
    std::uint32_t min_length = 0;
    std::uint32_t num_uppercase = 0;
    std::uint32_t num_lowercase = 0;
    std::uint32_t num_digit = 0;
    std::uint32_t num_special = 0;
};

struct auth_otp_time_based {
    utility::string secret;
    std::uint64_t code_length = 0;
    utility::string hmac_algorithm;
    std::uint64_t time_step_period = 0;
};

struct auth_otp_counter_based {
    utility::string secret;
    std::uint64_t code_length = 0;
    utility::string hmac_algorithm;
    std::uint64_t counter = 0;
};

// Tagged choice of the one-time password scheme: 0 none, 1 time-based,
// 2 counter-based.
class auth_otp_parameters {
public:
    enum : std::uint64_t { none_index = 0, time_based_index = 1, counter_based_index = 2 };

    auth_otp_parameters() noexcept {}
    auth_otp_parameters(auth_otp_time_based v) { emplace(std::move(v)); }
    auth_otp_parameters(auth_otp_counter_based v) { emplace(std::move(v)); }
    auth_otp_parameters(const auth_otp_parameters& other) { copy_from(other); }
    auth_otp_parameters(auth_otp_parameters&& other) noexcept { move_from(std::move(other)); }
    auth_otp_parameters& operator=(const auth_otp_parameters& other) {
        if (this != &other) {
            auth_otp_parameters copy{other};
            reset();
            move_from(std::move(copy));
        }
        return *this;
    }
    auth_otp_parameters& operator=(auth_otp_parameters&& other) noexcept {
        if (this != &other) {
            reset();
            move_from(std::move(other));
        }
        return *this;
    }
    ~auth_otp_parameters() { reset(); }

    std::uint64_t index() const noexcept { return p_index; }
    const auth_otp_time_based* time_based() const noexcept { return p_index == time_based_index ? &p_time : nullptr; }
    const auth_otp_counter_based* counter_based() const noexcept {
        return p_index == counter_based_index ? &p_counter : nullptr;
    }

    void emplace(auth_otp_time_based v) {
        reset();
        ::new (static_cast<void*>(&p_time)) auth_otp_time_based(std::move(v));
        p_index = time_based_index;
    }
    void emplace(auth_otp_counter_based v) {
        reset();
        ::new (static_cast<void*>(&p_counter)) auth_otp_counter_based(std::move(v));
        p_index = counter_based_index;
    }
    void reset() noexcept {
        if (p_index == time_based_index)
            p_time.~auth_otp_time_based();
        else if (p_index == counter_based_index)
            p_counter.~auth_otp_counter_based();
        p_index = none_index;
    }

private:
    void copy_from(const auth_otp_parameters& other) {
        if (other.p_index == time_based_index)
            emplace(other.p_time);
        else if (other.p_index == counter_based_index)
            emplace(other.p_counter);
    }
    void move_from(auth_otp_parameters&& other) noexcept {
        if (other.p_index == time_based_index)
            ::new (static_cast<void*>(&p_time)) auth_otp_time_based(std::move(other.p_time));
        else if (other.p_index == counter_based_index)
            ::new (static_cast<void*>(&p_counter)) auth_otp_counter_based(std::move(other.p_counter));
        p_index = other.p_index;
        other.reset();
    }

    std::uint64_t p_index = none_index;
    union {
        auth_otp_time_based p_time;
        auth_otp_counter_based p_counter;
    };
};

struct auth_otp_prepare_result {
    auth_otp_parameters parameters;
    // The realm's identifier of the pending setup.
    utility::string mfa_id;
};

struct auth_user_creation {
    std::int64_t password_validity_duration = 0;
    utility::string first_name;
    utility::string middle_name;
    utility::string last_name;
    utility::string locale;
    utility::string description;
    auth_attributemap attributes;
    auth_network_trust_requirement network_trust_requirement = auth_network_trust_requirement::untrusted;
    bool disabled = false;
};

struct auth_user_modification {
    optional_field<utility::string> password;
    optional_field<std::int64_t> password_validity_duration;
    optional_field<utility::string> first_name;
    optional_field<utility::string> middle_name;
    optional_field<utility::string> last_name;
    optional_field<utility::string> locale;
    optional_field<utility::string> description;
    optional_field<auth_attributemap> attributes;
    optional_field<auth_network_trust_requirement> network_trust_requirement;
    optional_field<bool> disabled;
    // Asks the realm to keep the user's security token so issued tokens stay valid.
    bool keep_security_token = false;
};

struct auth_group_creation {
    auth_role_access_map roles;
    utility::string description;
    auth_attributemap attributes;
};

struct auth_group_modification {
    optional_field<auth_role_access_map> roles;
    optional_field<utility::string> description;
    optional_field<auth_attributemap> attributes;
};

}  // namespace lumo::iosdk::v2
