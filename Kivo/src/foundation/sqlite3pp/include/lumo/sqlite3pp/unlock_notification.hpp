#pragma once

// Waiting for another connection of the shared cache to end the transaction that holds a table lock.

#include <condition_variable>
#include <mutex>

namespace lumo::sqlite3pp {

class database;

class unlock_notification {
public:
    explicit unlock_notification(database& db) noexcept : db_(&db) {}
    unlock_notification(const unlock_notification&) = delete;
    unlock_notification& operator=(const unlock_notification&) = delete;

    // 0 once the blocking connection has finished (at once when nothing blocks any more); a non-zero SQLite
    // result, without waiting, when the wait cannot be registered (SQLITE_LOCKED: waiting would deadlock).
    int wait();
    void notify();
    static void on_unlock(void** arguments, int count);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool fired_ = false;
    database* db_;
};

}  // namespace lumo::sqlite3pp
