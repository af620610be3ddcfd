#pragma once

// The second factor of the user-database realm: time-based one-time codes (HMAC-SHA1, 6 digits, 30 s steps,
// a window of one step either side, every step accepted at most once), one-time recovery keys kept only as
// SHA-256 hashes, and the pending references that a login or an enrolment hands out until the code arrives.
// Failed codes and recovery keys count toward the same lockout as wrong passwords.
//
// Not thread-safe: the realm calls it from its one database worker thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lumo/iosdk/v2/auth.hpp>

struct sqlite3;

namespace lumo::user_db_realm {

// RFC 4648 Base32, upper case, without padding.
std::string base32_encode(std::span<const unsigned char> bytes);

// Lower-case hexadecimal digits of the bytes, two per byte.
std::string hex_lower(std::span<const unsigned char> bytes);
// Accepts either letter case and ignores spaces, hyphens and trailing padding; nullopt on any other character.
std::optional<std::vector<unsigned char>> base32_decode(std::string_view text);

// The HOTP value of `counter` under `key` (HMAC-SHA1), as `digits` decimal digits with leading zeros.
std::string hotp_code(std::span<const unsigned char> key, std::uint64_t counter, unsigned digits);

// Equal length and bytes, in time that depends only on the length.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

// Seconds since 1970; the realm reads the system clock, tests their own.
using clock_function = std::function<std::int64_t()>;

struct lockout_policy {
    std::int64_t max_attempts = 5;
    std::int64_t lockout_seconds = 300;
};

// Counts failed attempts per user in [Users].[invalid_logins] and [last_login_attempt]: a user with
// `max_attempts` failures is locked until `lockout_seconds` after the last one, then starts a fresh count.
class login_throttle {
public:
    login_throttle(sqlite3* db, lockout_policy policy, clock_function clock)
        : db_(db), policy_(policy), clock_(std::move(clock)) {}

    bool locked(const std::string& user_id);
    void failed(const std::string& user_id);
    void succeeded(const std::string& user_id);
    std::int64_t now() const { return clock_(); }

private:
    std::int64_t counted_failures(const std::string& user_id);

    sqlite3* db_;
    lockout_policy policy_;
    clock_function clock_;
};

struct totp_enrolment {
    std::string secret;  // Base32
    std::string mfa_id;
    std::uint32_t code_length = 6;
    std::uint32_t time_step_period = 30;
};

class second_factor {
public:
    static constexpr std::int64_t pending_lifetime_seconds = 300;
    static constexpr std::size_t recovery_key_count = 10;

    second_factor(sqlite3* db, login_throttle& throttle) : db_(db), throttle_(throttle) {}

    // True when the user has an active generator.
    bool enabled(const std::string& user_id);
    // Enabled, and no unused recovery key left.
    bool missing_recovery_keys(const std::string& user_id);

    // A new inactive generator with a fresh secret, replacing earlier unfinished ones; it becomes active when a
    // code of it is verified under the returned reference. Refused while an active generator exists.
    iosdk::v2::auth_errc begin_enrolment(const std::string& user_id, totp_enrolment& out);
    // The reference under which a login that passed its password waits for the code.
    std::string begin_login(const std::string& user_id);
    // Checks a code against the pending reference: success completes the login or the enrolment.
    iosdk::v2::auth_errc verify(std::string_view mfa_id, std::string_view code);

    // Replaces the user's recovery keys by a new set; the keys are returned once and stored only hashed.
    std::vector<std::string> new_recovery_keys(const std::string& user_id);
    // Consumes a matching key: true at most once per key.
    bool use_recovery_key(const std::string& user_id, std::string_view key);

    // Removes generators, recovery keys and pending references of the user.
    void reset(const std::string& user_id);

private:
    struct pending {
        std::string user_id;
        std::optional<std::int64_t> enrolment;  // the generator being enrolled; none for a login
        std::int64_t expires = 0;
    };
    std::string add_pending(pending p);
    void drop_expired();

    sqlite3* db_;
    login_throttle& throttle_;
    std::unordered_map<std::string, pending> pending_;
};

}  // namespace lumo::user_db_realm
