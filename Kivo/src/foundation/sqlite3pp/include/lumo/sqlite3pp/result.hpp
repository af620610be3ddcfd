#pragma once

// Executing statements: results and their rows, transactions and kept (cached) statements.

#include <lumo/sqlite3pp/statement.hpp>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace lumo::sqlite3pp {

// One execution of a statement.
//
// A statement that changes data is stepped to its end when the result is built; the change count and the
// last row id are recorded then. If such a statement also returns rows (RETURNING, or a PRAGMA that sets
// and reports), those rows are kept while it runs, and iterating the result walks the kept rows: the
// statement runs exactly once. A read-only query is stepped only as its rows are walked.
class result {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = sqlite3pp::row;
        using difference_type = std::ptrdiff_t;
        using pointer = const sqlite3pp::row*;
        using reference = const sqlite3pp::row&;

        iterator() = default;
        const sqlite3pp::row& operator*() const noexcept { return row_; }
        const sqlite3pp::row* operator->() const noexcept { return &row_; }
        iterator& operator++();
        void increment(std::error_code& ec);
        // Equal only when both stand at the end.
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.row_.is_end() && b.row_.is_end();
        }

    private:
        friend class result;
        void fetch(std::error_code& ec);

        result* res_ = nullptr;
        sqlite3pp::row row_;
        std::size_t kept_pos_ = 0;
    };

    result() noexcept = default;
    // Runs a statement the caller keeps (the result must not outlive it).
    result(statement& stmt, std::error_code& ec);
    // Runs and, on success, takes over a statement; on failure the statement stays with the caller.
    result(std::unique_ptr<statement>& stmt, std::error_code& ec);
    // Throwing form of the first: a failing statement is reset and raises statement_error.
    explicit result(statement& stmt);
    ~result() {
        if (stmt_ || kept_) finish();
    }
    result(result&& other) noexcept
        : stmt_(other.stmt_),
          owns_(other.owns_),
          last_insert_rowid_(other.last_insert_rowid_),
          changes_(other.changes_),
          kept_(other.kept_),
          needs_reset_(other.needs_reset_) {
        if (kept_) {
            kept_rows_ = std::move(other.kept_rows_);
            kept_names_ = std::move(other.kept_names_);
        }
        other.stmt_ = nullptr;
        other.owns_ = false;
        other.last_insert_rowid_ = 0;
        other.changes_ = 0;
        other.kept_ = false;
        other.needs_reset_ = false;
    }
    result& operator=(result&& other) noexcept;
    result(const result&) = delete;
    result& operator=(const result&) = delete;

    iterator begin(std::error_code& ec);
    iterator begin();
    iterator end() noexcept { return iterator(); }
    void step_once(std::error_code& ec) noexcept;

    statement* stmt() const noexcept { return stmt_; }
    bool empty() const noexcept { return stmt_ == nullptr; }
    std::int64_t last_insert_rowid() const noexcept { return last_insert_rowid_; }
    std::uint64_t changes() const noexcept { return changes_; }
    bool owns_statement() const noexcept { return owns_; }

private:
    friend class iterator;
    bool run(std::error_code& ec);
    int step_raw() noexcept;
    void finish() noexcept;

    statement* stmt_ = nullptr;
    bool owns_ = false;
    std::int64_t last_insert_rowid_ = 0;
    std::uint64_t changes_ = 0;
    // Rows returned by a statement that changes data, read while it ran.
    bool kept_ = false;
    // Stepped since the last reset (or failed): the end must reset it.
    bool needs_reset_ = false;
    std::vector<sqlite3pp::row> kept_rows_;
    std::shared_ptr<const column_index_map> kept_names_;
};

// A scope that holds the connection lock; only the outermost scope on a connection issues BEGIN, COMMIT
// and ROLLBACK. The end of an uncommitted outermost scope rolls back; it never throws.
class transaction {
public:
    explicit transaction(database& db);
    transaction(database& db, std::error_code& ec);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    void commit(std::error_code& ec);
    void commit();
    bool nested() const noexcept { return nested_; }
    bool committed() const noexcept { return committed_; }

private:
    void begin(std::error_code* ec);

    database* db_;
    std::unique_lock<database> lock_;
    bool committed_ = false;
    bool nested_ = false;
};

// A statement kept prepared for the life of its connection and handed out under the connection lock.
class cached_statement {
public:
    class guard {
    public:
        guard() noexcept = default;
        explicit guard(cached_statement* cs) noexcept : cs_(cs) {}
        ~guard() { release(); }
        guard(guard&& other) noexcept : cs_(other.cs_) { other.cs_ = nullptr; }
        guard& operator=(guard&& other) noexcept {
            if (this != &other) {
                release();
                cs_ = other.cs_;
                other.cs_ = nullptr;
            }
            return *this;
        }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

        statement& operator*() const noexcept { return cs_->stmt_; }
        statement* operator->() const noexcept { return &cs_->stmt_; }
        result execute_with_retry(std::error_code& ec) { return cs_->execute_with_retry(ec); }
        result execute_with_retry() { return cs_->execute_with_retry(); }
        void release() noexcept {
            if (cs_) {
                cs_->release();
                cs_ = nullptr;
            }
        }

    private:
        cached_statement* cs_ = nullptr;
    };

    cached_statement() = default;
    explicit cached_statement(statement stmt) noexcept : stmt_(std::move(stmt)) {}
    cached_statement(cached_statement&&) noexcept = default;
    cached_statement& operator=(cached_statement&&) noexcept = default;

    // Locks the connection until the guard ends; acquiring a statement that is in use raises
    // std::system_error(resource_deadlock_would_occur).
    guard acquire();
    void release() noexcept;
    bool in_use() const noexcept { return in_use_; }
    statement& get() noexcept { return stmt_; }

    result execute_with_retry(std::error_code& ec) { return execute_retrying(ec, 0); }
    result execute_with_retry() {
        std::error_code ec;
        result r = execute_retrying(ec, 0);
        if (ec) throw_statement_error(stmt_, ec);
        return r;
    }
    // At most 100 attempts.
    result execute_with_bounded_retry(std::error_code& ec);
    result execute_with_bounded_retry();

private:
    result execute_retrying(std::error_code& ec, int max_attempts);

    statement stmt_;
    bool in_use_ = false;
};

// How long the retrying operations wait after a busy attempt (and after a locked attempt whose unlock
// notification could not be registered): it grows from 1 ms and stays at 64 ms, so a blocked caller
// neither spins nor sleeps long after the blocker is gone.
class retry_backoff {
public:
    std::chrono::milliseconds next() noexcept;
    void wait();

    // The sleep used by every retry loop; tests replace it to observe the loop without waiting.
    using sleeper = void (*)(std::chrono::milliseconds);
    static sleeper set_sleeper(sleeper s) noexcept;

private:
    std::chrono::milliseconds delay_{0};
};

}  // namespace lumo::sqlite3pp
