#pragma once

// One SQLite connection and its lock. Include <lumo/sqlite3pp/sqlite3pp.hpp> to use prepare, execute and
// batches: their result types live in the headers beside this one.

#include <lumo/sqlite3pp/error.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

struct sqlite3;
struct sqlite3_mutex;

namespace lumo::sqlite3pp {

class statement;
class result;
class batch;

class database {
public:
    // READONLY | URI | FULLMUTEX | SHAREDCACHE
    static constexpr int read_only_flags = 0x30041;
    // READWRITE | CREATE | URI | FULLMUTEX | SHAREDCACHE
    static constexpr int read_write_flags = 0x30046;

    database() noexcept = default;
    ~database();
    database(database&& other) noexcept;
    database& operator=(database&& other) noexcept;
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    static database open_read_only(const std::filesystem::path& path, std::error_code& ec);
    static database open_read_write(const std::filesystem::path& path, std::error_code& ec);
    static database open(const std::filesystem::path& path, int flags);
    // (Re)opens this object; a failed open keeps the previous connection.
    void open(const std::filesystem::path& path, int flags, std::error_code& ec);

    sqlite3* handle() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != nullptr; }

    // Lockable: the connection's own recursive mutex; the depth says how many holds are open.
    void lock();
    void unlock();
    std::int64_t lock_depth() const noexcept { return lock_depth_; }

    static std::int64_t last_insert_rowid(sqlite3* h) noexcept;
    static int changes(sqlite3* h) noexcept;
    static bool get_autocommit(sqlite3* h) noexcept;
    static bool foreign_keys(sqlite3* h, std::error_code& ec) noexcept;
    static bool foreign_keys(sqlite3* h);
    static void set_foreign_keys(sqlite3* h, bool on, std::error_code& ec) noexcept;
    static void set_foreign_keys(sqlite3* h, bool on);
    static bool legacy_alter_table(sqlite3* h, std::error_code& ec) noexcept;
    static bool legacy_alter_table(sqlite3* h);
    static void set_legacy_alter_table(sqlite3* h, bool on, std::error_code& ec) noexcept;
    static void set_legacy_alter_table(sqlite3* h, bool on);
    static void wal_checkpoint(sqlite3* h, std::error_code& ec) noexcept;
    static void wal_checkpoint(sqlite3* h);
    static void backup(sqlite3* source, database& target, const char* target_schema, const char* source_schema,
                       std::error_code& ec) noexcept;
    static void backup(sqlite3* source, database& target, const char* target_schema, const char* source_schema);
    static void backup(sqlite3* source, database& target, std::error_code& ec) noexcept;
    static void backup(sqlite3* source, database& target);

    // Prepares the first statement of the text. Text holding no statement gives a statement without handle.
    statement prepare(std::string_view sql, std::error_code& ec);
    statement prepare(std::string_view sql);

    // Prepares and runs the first statement of the text; the result owns the statement.
    result execute(std::string_view sql, std::error_code& ec);
    result execute(std::string_view sql);
    // As execute, but waits out busy (with back-off) and locked (with unlock notification) conditions.
    result execute_with_retry(std::string_view sql, std::error_code& ec);
    result execute_with_retry(std::string_view sql);

    // A batch of one or more statements, prepared now (make_batch, throws on the first failure) or one
    // by one at each execution (make_deferred_batch).
    batch make_batch(std::string sql);
    batch make_deferred_batch(std::string sql);

private:
    sqlite3* handle_ = nullptr;
    sqlite3_mutex* mutex_ = nullptr;  // the connection's own mutex; null when it is not serialized
    std::int64_t lock_depth_ = 0;
    // The thread holding the lock through lock(): its nested holds only count, they need no second enter.
    std::atomic<std::thread::id> owner_{};
};

}  // namespace lumo::sqlite3pp
