#include <lumo/sqlite3pp/result.hpp>
#include <lumo/sqlite3pp/unlock_notification.hpp>

#include "log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace lumo::sqlite3pp {

namespace {

// The equivalence rule of the error_source conditions, without its virtual calls, for the hot paths.
bool is_primary(const std::error_code& ec, int primary) noexcept {
    return is_sqlite_error(ec.category()) && (ec.value() & 0xFF) == primary;
}
bool is_busy(const std::error_code& ec) noexcept { return is_primary(ec, SQLITE_BUSY); }
bool is_locked(const std::error_code& ec) noexcept { return is_primary(ec, SQLITE_LOCKED); }
bool is_busy_or_locked(const std::error_code& ec) noexcept { return is_busy(ec) || is_locked(ec); }

constexpr std::size_t max_sql_length = std::size_t{1} << 31;

bool too_long_for(sqlite3* h, std::size_t length) noexcept {
    if (length >= max_sql_length) return true;
    return static_cast<std::size_t>(sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1)) < length;
}

void default_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::atomic<retry_backoff::sleeper> current_sleeper{&default_sleep};

}  // namespace

// Back-off.

std::chrono::milliseconds retry_backoff::next() noexcept {
    using namespace std::chrono_literals;
    delay_ = delay_ == 0ms ? 1ms : std::min<std::chrono::milliseconds>(delay_ * 2, 64ms);
    return delay_;
}

void retry_backoff::wait() { current_sleeper.load()(next()); }

retry_backoff::sleeper retry_backoff::set_sleeper(sleeper s) noexcept {
    return current_sleeper.exchange(s ? s : &default_sleep);
}

// Results.

bool result::run(std::error_code& ec) {
    ec.clear();
    statement& s = *stmt_;
    if (s.has_columns() && sqlite3_stmt_readonly(s.handle())) return true;  // stepped while walked
    database& db = *s.connection();
    std::lock_guard<database> lock(db);
    kept_ = s.has_columns();
    if (kept_) {
        kept_rows_.clear();
        kept_names_ = std::make_shared<const column_index_map>(s.column_indexes());
    }
    // Step results are ROW, DONE or a failure; only DONE ends a successful run.
    needs_reset_ = true;
    int rc;
    while ((rc = sqlite3_step(s.handle())) == SQLITE_ROW) {
        if (kept_) {
            std::vector<value> cells;
            cells.reserve(s.columns().size());
            for (std::size_t i = 0; i < s.columns().size(); ++i) {
                const value cell = s.column_value(static_cast<int>(i));
                cells.emplace_back(cell);  // a copy owns its text; the view dies with the next step
            }
            kept_rows_.emplace_back(std::move(cells), kept_names_);
        }
    }
    if (rc != SQLITE_DONE) {
        ec = make_error_code(rc);
        return false;
    }
    sqlite3* h = db.handle();
    last_insert_rowid_ = sqlite3_last_insert_rowid(h);
    const int n = sqlite3_changes(h);
    changes_ = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    sqlite3_reset(s.handle());
    needs_reset_ = false;
    return true;
}

result::result(statement& stmt, std::error_code& ec) : stmt_(&stmt) {
    if (!run(ec)) {
        // Left as it failed: the caller may still read SQLite's message for it.
        stmt_ = nullptr;
        kept_ = false;
        kept_rows_.clear();
    }
}

result::result(std::unique_ptr<statement>& stmt, std::error_code& ec) : stmt_(stmt.get()) {
    if (!run(ec)) {
        stmt_ = nullptr;
        kept_ = false;
        kept_rows_.clear();
    } else {
        owns_ = true;
        stmt.release();
    }
}

result::result(statement& stmt) : stmt_(&stmt) {
    std::error_code ec;
    if (!run(ec)) {
        stmt.reset();
        stmt_ = nullptr;
        throw_statement_error(stmt, ec);
    }
}

void result::finish() noexcept {
    if (stmt_) {
        // A statement that ran to its end was reset then; resetting it again could disturb a later
        // execution of the same (kept) statement that is already under way.
        if (needs_reset_) stmt_->reset();
        if (owns_) delete stmt_;
        stmt_ = nullptr;
    }
    needs_reset_ = false;
    owns_ = false;
    if (kept_) {
        kept_ = false;
        kept_rows_.clear();
        kept_names_.reset();
    }
}

result& result::operator=(result&& other) noexcept {
    if (this != &other) {
        finish();
        stmt_ = other.stmt_;
        owns_ = other.owns_;
        last_insert_rowid_ = other.last_insert_rowid_;
        changes_ = other.changes_;
        kept_ = other.kept_;
        needs_reset_ = other.needs_reset_;
        kept_rows_ = std::move(other.kept_rows_);
        kept_names_ = std::move(other.kept_names_);
        other.needs_reset_ = false;
        other.stmt_ = nullptr;
        other.owns_ = false;
        other.last_insert_rowid_ = 0;
        other.changes_ = 0;
        other.kept_ = false;
        other.kept_rows_.clear();
    }
    return *this;
}

int result::step_raw() noexcept {
    needs_reset_ = true;
    std::lock_guard<database> lock(*stmt_->connection());
    return sqlite3_step(stmt_->handle());
}

void result::step_once(std::error_code& ec) noexcept { ec = make_error_code(step_raw()); }

result::iterator result::begin(std::error_code& ec) {
    ec.clear();
    iterator it;
    if (!stmt_ || !stmt_->has_columns()) return it;
    it.res_ = this;
    if (kept_) {
        it.kept_pos_ = 0;
        if (!kept_rows_.empty()) it.row_ = kept_rows_.front();
        return it;
    }
    stmt_->reset();
    needs_reset_ = false;
    it.fetch(ec);
    return it;
}

result::iterator result::begin() {
    std::error_code ec;
    iterator it = begin(ec);
    if (ec) throw_statement_error(*stmt_, ec);
    return it;
}

void result::iterator::fetch(std::error_code& ec) {
    const int rc = res_->step_raw();
    if (rc == SQLITE_ROW) {
        ec.clear();
        if (row_.source() == res_)
            row_.refill();
        else
            row_ = sqlite3pp::row(*res_);
        return;
    }
    if (rc == SQLITE_DONE)
        ec.clear();
    else
        ec = make_error_code(rc);
    res_->stmt_->reset();
    res_->needs_reset_ = false;
    row_.clear();
}

void result::iterator::increment(std::error_code& ec) {
    ec.clear();
    if (!res_ || row_.is_end()) return;
    if (res_->kept_) {
        if (++kept_pos_ < res_->kept_rows_.size())
            row_ = res_->kept_rows_[kept_pos_];
        else
            row_.clear();
        return;
    }
    fetch(ec);
}

result::iterator& result::iterator::operator++() {
    std::error_code ec;
    increment(ec);
    if (ec) throw_statement_error(*res_->stmt_, ec);
    return *this;
}

// Executing SQL text on the connection.

namespace {

// Shared by execute and execute_with_retry; `message` receives SQLite's text for a failure while the
// failing statement still exists.
result execute_text(database& db, std::string_view sql, bool retry, std::error_code& ec, std::string* message) {
    ec.clear();
    sqlite3* h = db.handle();
    if (!h) {
        ec = make_error_code(SQLITE_MISUSE);  // a closed connection
        return {};
    }
    if (too_long_for(h, sql.size())) {
        ec = make_error_code(internal_error::query_too_long);
        return {};
    }
    sqlite3_stmt* raw = nullptr;
    retry_backoff prepare_backoff;
    for (;;) {
        ec = make_error_code(sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &raw, nullptr));
        if (!retry || !is_busy_or_locked(ec)) break;
        prepare_backoff.wait();
    }
    if (failed(ec)) {
        if (message) *message = sqlite3_errmsg(h);
        return {};
    }
    ec.clear();
    if (!raw) {
        ec = make_error_code(internal_error::query_empty);
        return {};
    }
    auto owned = std::make_unique<statement>(raw, &db);
    result last;
    retry_backoff backoff;
    for (;;) {
        last = result(owned, ec);
        if (!retry) break;
        if (is_locked(ec)) {
            unlock_notification n(db);
            if (n.wait() != 0) {
                // Waiting would deadlock: start the statement over after a pause.
                owned->reset();
                backoff.wait();
            }
        } else if (is_busy(ec)) {
            backoff.wait();
        } else {
            break;
        }
    }
    if (failed(ec)) {
        if (message) *message = sqlite3_errmsg(h);
        return {};
    }
    return last;
}

}  // namespace

result database::execute(std::string_view sql, std::error_code& ec) {
    return execute_text(*this, sql, false, ec, nullptr);
}

result database::execute(std::string_view sql) {
    std::error_code ec;
    std::string message;
    result r = execute_text(*this, sql, false, ec, &message);
    throw_statement_error(sql, message.c_str(), ec);
    return r;
}

result database::execute_with_retry(std::string_view sql, std::error_code& ec) {
    return execute_text(*this, sql, true, ec, nullptr);
}

result database::execute_with_retry(std::string_view sql) {
    std::error_code ec;
    std::string message;
    result r = execute_text(*this, sql, true, ec, &message);
    throw_statement_error(sql, message.c_str(), ec);
    return r;
}

// Transactions.

transaction::transaction(database& db) : db_(&db), lock_(db) {
    nested_ = db.lock_depth() != 1;
    if (!nested_) db.execute("BEGIN");
}

transaction::transaction(database& db, std::error_code& ec) : db_(&db), lock_(db) {
    ec.clear();
    nested_ = db.lock_depth() != 1;
    if (nested_) return;
    db.execute("BEGIN", ec);
    if (failed(ec)) {
        lock_.unlock();
        committed_ = true;
    }
}

void transaction::commit(std::error_code& ec) {
    if (committed_) {
        ec = make_error_code(internal_error::already_committed);
        return;
    }
    ec.clear();
    if (!nested_) db_->execute("COMMIT", ec);
    if (database::get_autocommit(db_->handle())) {
        if (lock_.owns_lock()) lock_.unlock();
        committed_ = true;
    }
}

void transaction::commit() {
    std::error_code ec;
    commit(ec);
    throw_on_error(ec);
}

transaction::~transaction() {
    if (!committed_ && !nested_ && db_->handle() && !database::get_autocommit(db_->handle())) {
        // The end of a scope has no one to report to: a failed ROLLBACK is logged, never thrown.
        try {
            db_->execute_with_retry("ROLLBACK");
        } catch (const std::exception& e) {
            try {
                detail::logger()->error("Failed to roll back a transaction.\n  what(): {}", e.what());
            } catch (...) {}
        } catch (...) {}
    }
    if (lock_.owns_lock()) lock_.unlock();
}

// Cached statements.

cached_statement::guard cached_statement::acquire() {
    database& db = *stmt_.connection();
    db.lock();
    if (in_use_) {
        db.unlock();
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    in_use_ = true;
    return guard(this);
}

void cached_statement::release() noexcept {
    in_use_ = false;
    stmt_.reset();
    std::error_code ignored;
    stmt_.clear_bindings(ignored);
    stmt_.connection()->unlock();
}

result cached_statement::execute_retrying(std::error_code& ec, int max_attempts) {
    retry_backoff backoff;
    for (int attempt = 1;; ++attempt) {
        result r(stmt_, ec);
        if (!ec) return r;
        const bool locked = is_locked(ec);
        if (!locked && !is_busy(ec)) return {};
        if (max_attempts > 0 && attempt >= max_attempts) return {};
        if (locked) {
            unlock_notification n(*stmt_.connection());
            if (n.wait() != 0) {
                stmt_.reset();
                backoff.wait();
            }
        } else {
            backoff.wait();
        }
    }
}

result cached_statement::execute_with_bounded_retry(std::error_code& ec) { return execute_retrying(ec, 100); }

result cached_statement::execute_with_bounded_retry() {
    std::error_code ec;
    result r = execute_retrying(ec, 100);
    if (ec) throw_statement_error(stmt_, ec);
    return r;
}

// Unlock notification.

int unlock_notification::wait() {
    const int rc = sqlite3_unlock_notify(db_->handle(), &unlock_notification::on_unlock, this);
    if (rc != SQLITE_OK) return rc;
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return fired_; });
    return 0;
}

void unlock_notification::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    fired_ = true;
    condition_.notify_all();
}

void unlock_notification::on_unlock(void** arguments, int count) {
    for (int i = 0; i < count; ++i) static_cast<unlock_notification*>(arguments[i])->notify();
}

}  // namespace lumo::sqlite3pp
