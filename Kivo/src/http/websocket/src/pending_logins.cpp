#include <lumo/kivo/websocket/pending_logins.hpp>

#include <algorithm>
#include <utility>

namespace lumo::kivo {

void pending_login_table::drop_expired_locked(std::map<iosdk::v2::guid, entry>& dropped) {
    const auto now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.added >= lifetime) {
            dropped.insert(entries_.extract(it++));
        } else {
            ++it;
        }
    }
}

iosdk::v2::guid pending_login_table::add(std::unique_ptr<pending_second_factor> login) {
    std::map<iosdk::v2::guid, entry> dropped;  // destroyed after the lock: a login may call back
    std::lock_guard lock(mutex_);
    drop_expired_locked(dropped);
    while (entries_.size() >= max_entries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.added < b.second.added;
        });
        dropped.insert(entries_.extract(oldest));
    }
    iosdk::v2::guid id = iosdk::v2::guid::make_random();
    while (entries_.contains(id) || in_flight_.contains(id)) id = iosdk::v2::guid::make_random();
    entries_.emplace(id, entry{std::move(login), now_(), 0});
    return id;
}

user_info pending_login_table::find_user(const iosdk::v2::guid& id) {
    std::map<iosdk::v2::guid, entry> dropped;
    std::lock_guard lock(mutex_);
    drop_expired_locked(dropped);
    const auto found = entries_.find(id);
    return found == entries_.end() ? user_info{} : found->second.login->user();
}

std::unique_ptr<pending_second_factor> pending_login_table::take(const iosdk::v2::guid& id) {
    std::map<iosdk::v2::guid, entry> dropped;
    std::lock_guard lock(mutex_);
    drop_expired_locked(dropped);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return nullptr;
    in_flight_[id] = {found->second.added, found->second.wrong_codes};
    auto login = std::move(found->second.login);
    entries_.erase(found);
    return login;
}

void pending_login_table::put_back(const iosdk::v2::guid& id, std::unique_ptr<pending_second_factor> login,
                                   bool wrong_code) {
    std::lock_guard lock(mutex_);
    const auto flight = in_flight_.find(id);
    // An entry that was not taken out here is not accepted: ids come only from `add`.
    if (flight == in_flight_.end()) return;
    auto [added, wrong] = flight->second;
    in_flight_.erase(flight);
    if (!login) return;  // the attempt used the login up
    if (wrong_code) ++wrong;
    // A dropped login is destroyed with the parameter, after the lock.
    if (wrong >= max_wrong_codes || now_() - added >= lifetime) return;
    entries_.emplace(id, entry{std::move(login), added, wrong});
}

void pending_login_table::clear() {
    std::map<iosdk::v2::guid, entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    in_flight_.clear();
}

std::size_t pending_login_table::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace lumo::kivo
