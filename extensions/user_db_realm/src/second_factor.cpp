#include "second_factor.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "sql_query.hpp"

namespace lumo::user_db_realm {

namespace v2 = iosdk::v2;
using v2::auth_errc;

namespace {

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t secret_bytes = 20;
constexpr std::size_t recovery_key_bytes = 10;  // 80 bits

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
    return out;
}

std::string random_reference() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : random_bytes(32)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The form a recovery key is hashed in: Base32 letters only, upper case.
std::string normalized_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '-' || c == ' ') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return hex_lower(digest);
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string base32_encode(std::span<const unsigned char> bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(base32_alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0) out.push_back(base32_alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::optional<std::vector<unsigned char>> base32_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<unsigned char> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ' || c == '-') continue;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<unsigned char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

std::string hotp_code(std::span<const unsigned char> key, std::uint64_t counter, unsigned digits) {
    std::array<unsigned char, 8> message{};
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_length = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
              &mac_length) ||
        mac_length < 20)
        throw std::runtime_error("HMAC failed");
    const unsigned offset = mac[mac_length - 1] & 0x0f;
    const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    std::uint64_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i) modulus *= 10;
    std::string out = std::to_string(binary % modulus);
    if (out.size() < digits) out.insert(0, digits - out.size(), '0');
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- lockout ----------------------------------------------------------------------------------------------

std::int64_t login_throttle::counted_failures(const std::string& user_id) {
    query q(db_, "SELECT [invalid_logins], [last_login_attempt] FROM [Users] WHERE [guid] = ?1");
    q.bind(1, user_id);
    if (!q.step()) return 0;
    const std::int64_t failures = q.integer(0);
    const std::int64_t last = q.is_null(1) ? 0 : q.integer(1);
    // A lock that has run out starts a fresh count.
    if (failures >= policy_.max_attempts && now() - last >= policy_.lockout_seconds) return 0;
    return failures;
}

bool login_throttle::locked(const std::string& user_id) { return counted_failures(user_id) >= policy_.max_attempts; }

void login_throttle::failed(const std::string& user_id) {
    const std::int64_t failures = counted_failures(user_id) + 1;
    query q(db_, "UPDATE [Users] SET [invalid_logins] = ?1, [last_login_attempt] = ?2 WHERE [guid] = ?3");
    q.bind(1, failures).bind(2, now()).bind(3, user_id).step();
}

void login_throttle::succeeded(const std::string& user_id) {
    query q(db_, "UPDATE [Users] SET [invalid_logins] = 0, [last_login_attempt] = ?1 WHERE [guid] = ?2");
    q.bind(1, now()).bind(2, user_id).step();
}

// ---- second factor ----------------------------------------------------------------------------------------

bool second_factor::enabled(const std::string& user_id) {
    query q(db_, "SELECT 1 FROM [OTP] WHERE [user_guid] = ?1 AND [state] = 'active'");
    return q.bind(1, user_id).step();
}

bool second_factor::missing_recovery_keys(const std::string& user_id) {
    if (!enabled(user_id)) return false;
    query q(db_, "SELECT 1 FROM [RecoveryKeys] WHERE [user_guid] = ?1");
    return !q.bind(1, user_id).step();
}

void second_factor::drop_expired() {
    const std::int64_t now = throttle_.now();
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires <= now; });
}

std::string second_factor::add_pending(pending p) {
    drop_expired();
    p.expires = throttle_.now() + pending_lifetime_seconds;
    std::string id = random_reference();
    pending_.insert_or_assign(id, std::move(p));
    return id;
}

auth_errc second_factor::begin_enrolment(const std::string& user_id, totp_enrolment& out) {
    if (enabled(user_id)) return auth_errc::mfa_already_setup;
    query drop(db_, "DELETE FROM [OTP] WHERE [user_guid] = ?1 AND [state] = 'inactive'");
    drop.bind(1, user_id).step();
    // Enrolments of the user still waiting point at the generators just removed.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.user_id == user_id; });
    const auto secret = random_bytes(secret_bytes);
    out.secret = base32_encode(secret);
    out.code_length = 6;
    out.time_step_period = 30;
    query add(db_,
              "INSERT INTO [OTP] ([user_guid], [type], [state], [secret], [code_length], [hmac_algorithm], "
              "[totp_time_step_period], [totp_time_step_window]) VALUES (?1, 'totp', 'inactive', ?2, 6, 'SHA1', "
              "30, 1)");
    add.bind(1, user_id).bind(2, out.secret).step();
    out.mfa_id = add_pending({user_id, sqlite3_last_insert_rowid(db_), 0});
    return auth_errc::success;
}

std::string second_factor::begin_login(const std::string& user_id) { return add_pending({user_id, std::nullopt, 0}); }

auth_errc second_factor::verify(std::string_view mfa_id, std::string_view code) {
    const auto it = pending_.find(std::string(mfa_id));
    if (it == pending_.end()) return auth_errc::invalid_credentials;
    if (it->second.expires <= throttle_.now()) {
        pending_.erase(it);
        return auth_errc::invalid_credentials;
    }
    const pending p = it->second;
    if (throttle_.locked(p.user_id)) return auth_errc::too_many_login_attempts;

    std::optional<query> row;
    if (p.enrolment) {
        row.emplace(db_,
                    "SELECT [otp_id], [secret], [code_length], [totp_time_step_period], [totp_time_step_window], "
                    "[totp_last_time_step] FROM [OTP] WHERE [otp_id] = ?1 AND [user_guid] = ?2 AND [state] = "
                    "'inactive' AND [type] = 'totp'");
        row->bind(1, *p.enrolment).bind(2, p.user_id);
    } else {
        row.emplace(db_,
                    "SELECT [otp_id], [secret], [code_length], [totp_time_step_period], [totp_time_step_window], "
                    "[totp_last_time_step] FROM [OTP] WHERE [user_guid] = ?1 AND [state] = 'active' AND [type] = "
                    "'totp' ORDER BY [otp_id] LIMIT 1");
        row->bind(1, p.user_id);
    }
    if (!row->step()) {
        pending_.erase(std::string(mfa_id));  // the generator is gone (reset meanwhile)
        return auth_errc::invalid_credentials;
    }
    const std::int64_t otp_id = row->integer(0);
    const auto key = base32_decode(row->text(1));
    const auto digits = static_cast<unsigned>(std::clamp<std::int64_t>(row->integer(2), 6, 10));
    const std::int64_t period = std::max<std::int64_t>(row->integer(3), 1);
    const std::int64_t window = std::clamp<std::int64_t>(row->integer(4), 0, 10);
    // No step accepted yet reads as -1, below every step the window can reach.
    const std::int64_t last_step = row->is_null(5) ? -1 : row->integer(5);
    row.reset();
    if (!key) throw std::runtime_error("stored one-time password secret is not Base32");

    // Every step of the window is compared, matched or not, so the time taken tells nothing about the code.
    const std::int64_t current = throttle_.now() / period;
    std::optional<std::int64_t> matched;
    for (std::int64_t step = current - window; step <= current + window; ++step) {
        if (step < 0) continue;
        const bool equal = equal_constant_time(hotp_code(*key, static_cast<std::uint64_t>(step), digits), code);
        if (equal && !matched) matched = step;
    }
    // A step at or before the last accepted one is a replay, even inside the window.
    if (!matched || *matched <= last_step) {
        throttle_.failed(p.user_id);
        return auth_errc::invalid_credentials;
    }
    query use(db_, "UPDATE [OTP] SET [totp_last_time_step] = ?1 WHERE [otp_id] = ?2");
    use.bind(1, *matched).bind(2, otp_id).step();
    if (p.enrolment) {
        query others(db_, "DELETE FROM [OTP] WHERE [user_guid] = ?1 AND [otp_id] <> ?2");
        others.bind(1, p.user_id).bind(2, otp_id).step();
        query activate(db_, "UPDATE [OTP] SET [state] = 'active' WHERE [otp_id] = ?1");
        activate.bind(1, otp_id).step();
    }
    pending_.erase(std::string(mfa_id));
    throttle_.succeeded(p.user_id);
    return auth_errc::success;
}

std::vector<std::string> second_factor::new_recovery_keys(const std::string& user_id) {
    std::vector<std::string> keys;
    query drop(db_, "DELETE FROM [RecoveryKeys] WHERE [user_guid] = ?1");
    drop.bind(1, user_id).step();
    for (std::size_t i = 0; i < recovery_key_count; ++i) {
        const std::string letters = base32_encode(random_bytes(recovery_key_bytes));  // 16 letters
        std::string key;
        for (std::size_t j = 0; j < letters.size(); ++j) {
            if (j > 0 && j % 4 == 0) key.push_back('-');
            key.push_back(letters[j]);
        }
        query add(db_, "INSERT INTO [RecoveryKeys] ([user_guid], [recovery_key_hash]) VALUES (?1, ?2)");
        add.bind(1, user_id).bind(2, sha256_hex(normalized_key(key))).step();
        keys.push_back(std::move(key));
    }
    return keys;
}

bool second_factor::use_recovery_key(const std::string& user_id, std::string_view key) {
    query q(db_, "DELETE FROM [RecoveryKeys] WHERE [user_guid] = ?1 AND [recovery_key_hash] = ?2");
    q.bind(1, user_id).bind(2, sha256_hex(normalized_key(key))).step();
    return sqlite3_changes(db_) > 0;
}

void second_factor::reset(const std::string& user_id) {
    query otp(db_, "DELETE FROM [OTP] WHERE [user_guid] = ?1");
    otp.bind(1, user_id).step();
    query keys(db_, "DELETE FROM [RecoveryKeys] WHERE [user_guid] = ?1");
    keys.bind(1, user_id).step();
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

}  // namespace lumo::user_db_realm
