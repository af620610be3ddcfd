#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/statement.hpp>

#include <sqlite3.h>

#include <algorithm>

namespace lumo::sqlite3pp {

database::~database() {
    if (handle_) sqlite3_close_v2(handle_);
}

database::database(database&& other) noexcept
    : handle_(other.handle_), mutex_(other.mutex_), lock_depth_(other.lock_depth_) {
    owner_.store(other.owner_.load());
    other.handle_ = nullptr;
    other.mutex_ = nullptr;
    other.lock_depth_ = 0;
    other.owner_.store(std::thread::id());
}

database& database::operator=(database&& other) noexcept {
    if (this != &other) {
        if (handle_) sqlite3_close_v2(handle_);
        handle_ = other.handle_;
        mutex_ = other.mutex_;
        lock_depth_ = other.lock_depth_;
        owner_.store(other.owner_.load());
        other.handle_ = nullptr;
        other.mutex_ = nullptr;
        other.lock_depth_ = 0;
        other.owner_.store(std::thread::id());
    }
    return *this;
}

database database::open_read_only(const std::filesystem::path& path, std::error_code& ec) {
    database db;
    db.open(path, read_only_flags, ec);
    return db;
}

database database::open_read_write(const std::filesystem::path& path, std::error_code& ec) {
    database db;
    db.open(path, read_write_flags, ec);
    return db;
}

database database::open(const std::filesystem::path& path, int flags) {
    database db;
    std::error_code ec;
    db.open(path, flags, ec);
    throw_on_error(ec);
    return db;
}

void database::open(const std::filesystem::path& path, int flags, std::error_code& ec) {
    ec.clear();
    // Paths written the Windows way still name the same file.
    const std::u8string utf8 = path.u8string();
    std::string name(utf8.begin(), utf8.end());
    std::replace(name.begin(), name.end(), '\\', '/');
    sqlite3* h = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &h, flags, nullptr);
    const std::error_code open_ec = make_error_code(rc);
    if (open_ec == error_source::ok) {
        if (handle_) sqlite3_close_v2(handle_);
        handle_ = h;
        mutex_ = sqlite3_db_mutex(handle_);
        sqlite3_extended_result_codes(handle_, 1);
        ec = make_error_code(sqlite3_db_config(handle_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr));
        if (ec.value() != 0) {
            sqlite3_close_v2(handle_);
            handle_ = nullptr;
            mutex_ = nullptr;
        }
    } else {
        ec = open_ec;
        if (h) sqlite3_close_v2(h);
    }
}

void database::lock() {
    if (!mutex_) return;
    const std::thread::id self = std::this_thread::get_id();
    // Only the owner can see its own id here; for it the recursive mutex is already held.
    if (owner_.load(std::memory_order_relaxed) != self) {
        sqlite3_mutex_enter(mutex_);
        owner_.store(self, std::memory_order_relaxed);
    }
    ++lock_depth_;
}

void database::unlock() {
    if (!mutex_) return;
    if (--lock_depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        sqlite3_mutex_leave(mutex_);
    }
}

std::int64_t database::last_insert_rowid(sqlite3* h) noexcept { return sqlite3_last_insert_rowid(h); }
int database::changes(sqlite3* h) noexcept { return sqlite3_changes(h); }
bool database::get_autocommit(sqlite3* h) noexcept { return sqlite3_get_autocommit(h) != 0; }

namespace {

bool get_flag(sqlite3* h, int option, std::error_code& ec) noexcept {
    int on = 0;
    const std::error_code rc = make_error_code(sqlite3_db_config(h, option, -1, &on));
    if (rc != error_source::ok) {
        ec = rc;
        return false;
    }
    return on != 0;
}

void set_flag(sqlite3* h, int option, bool on, std::error_code& ec) noexcept {
    ec = make_error_code(sqlite3_db_config(h, option, on ? 1 : 0, nullptr));
}

bool get_flag(sqlite3* h, int option) {
    std::error_code ec;
    const bool on = get_flag(h, option, ec);
    throw_on_error(ec);
    return on;
}

void set_flag(sqlite3* h, int option, bool on) {
    std::error_code ec;
    set_flag(h, option, on, ec);
    throw_on_error(ec);
}

}  // namespace

bool database::foreign_keys(sqlite3* h, std::error_code& ec) noexcept {
    return get_flag(h, SQLITE_DBCONFIG_ENABLE_FKEY, ec);
}
bool database::foreign_keys(sqlite3* h) { return get_flag(h, SQLITE_DBCONFIG_ENABLE_FKEY); }
void database::set_foreign_keys(sqlite3* h, bool on, std::error_code& ec) noexcept {
    set_flag(h, SQLITE_DBCONFIG_ENABLE_FKEY, on, ec);
}
void database::set_foreign_keys(sqlite3* h, bool on) { set_flag(h, SQLITE_DBCONFIG_ENABLE_FKEY, on); }
bool database::legacy_alter_table(sqlite3* h, std::error_code& ec) noexcept {
    return get_flag(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, ec);
}
bool database::legacy_alter_table(sqlite3* h) { return get_flag(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE); }
void database::set_legacy_alter_table(sqlite3* h, bool on, std::error_code& ec) noexcept {
    set_flag(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, on, ec);
}
void database::set_legacy_alter_table(sqlite3* h, bool on) { set_flag(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, on); }

void database::wal_checkpoint(sqlite3* h, std::error_code& ec) noexcept {
    ec = make_error_code(sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
}
void database::wal_checkpoint(sqlite3* h) {
    std::error_code ec;
    wal_checkpoint(h, ec);
    throw_on_error(ec);
}

void database::backup(sqlite3* source, database& target, const char* target_schema, const char* source_schema,
                      std::error_code& ec) noexcept {
    sqlite3_backup* b = sqlite3_backup_init(target.handle(), target_schema, source, source_schema);
    if (!b) {
        ec = make_error_code(sqlite3_errcode(target.handle()));
        return;
    }
    std::error_code step;
    do {
        step = make_error_code(sqlite3_backup_step(b, 1));
    } while (step == make_generic_error_code(SQLITE_OK));
    ec = step == make_generic_error_code(SQLITE_DONE) ? std::error_code() : step;
    sqlite3_backup_finish(b);
}
void database::backup(sqlite3* source, database& target, const char* target_schema, const char* source_schema) {
    std::error_code ec;
    backup(source, target, target_schema, source_schema, ec);
    throw_on_error(ec);
}
void database::backup(sqlite3* source, database& target, std::error_code& ec) noexcept {
    backup(source, target, "main", "main", ec);
}
void database::backup(sqlite3* source, database& target) { backup(source, target, "main", "main"); }

}  // namespace lumo::sqlite3pp
