#pragma once

// Logins that wait for a second factor, per client. The authentication side hands in one
// `pending_second_factor` per login; the client keeps it under a random id until the right code arrives.
// An entry is dropped after five wrong codes and expires five minutes after it was added, so a guessed or
// forgotten login does not stay open.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/user_records/user_info.hpp>

namespace lumo::kivo {

// One login that waits for its second factor (the authentication side's session).
class pending_second_factor {
public:
    virtual ~pending_second_factor() = default;
    // Verified already, or its realm still exists to check a code.
    virtual bool usable() const = 0;
    virtual bool verified() const = 0;
    // Checks `code` with the realm; marks the login verified when the realm accepts it.
    virtual boost::asio::awaitable<void> verify(std::string code) = 0;
    // The user the login is for.
    virtual user_info user() const = 0;
    // The user record to store once verified (the realm's current flags taken over).
    virtual boost::asio::awaitable<user_info> logged_in_user() = 0;
};

class pending_login_table {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t max_entries = 10;
    static constexpr int max_wrong_codes = 5;
    static constexpr std::chrono::minutes lifetime{5};

    explicit pending_login_table(std::function<clock::time_point()> now = [] { return clock::now(); })
        : now_(std::move(now)) {}

    // Stores the login under a new random id; the oldest entry makes room when the table is full.
    iosdk::v2::guid add(std::unique_ptr<pending_second_factor> login);
    // The user of a live entry, or the empty record.
    user_info find_user(const iosdk::v2::guid& id);
    // Takes a live entry out for a verification attempt; empty when unknown or expired.
    std::unique_ptr<pending_second_factor> take(const iosdk::v2::guid& id);
    // Puts an entry back after an attempt. A wrong code counts against it; the fifth drops it for good.
    void put_back(const iosdk::v2::guid& id, std::unique_ptr<pending_second_factor> login, bool wrong_code);
    void clear();
    std::size_t size();

private:
    struct entry {
        std::unique_ptr<pending_second_factor> login;
        clock::time_point added;
        int wrong_codes = 0;
    };
    void drop_expired_locked(std::map<iosdk::v2::guid, entry>& dropped);

    std::function<clock::time_point()> now_;
    std::mutex mutex_;
    std::map<iosdk::v2::guid, entry> entries_;
    // Attempts in flight keep their entry's age and count here while the login is taken out.
    std::map<iosdk::v2::guid, std::pair<clock::time_point, int>> in_flight_;
};

}  // namespace lumo::kivo
