#pragma once

// One prepared statement on the realm's connection; failures throw std::runtime_error with SQLite's message.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace lumo::user_db_realm {

class query {
public:
    query(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~query() { sqlite3_finalize(st_); }
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    query& bind(int i, std::string_view text) {
        check(sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    query& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(st_, i, v));
        return *this;
    }
    query& bind_null(int i) {
        check(sqlite3_bind_null(st_, i));
        return *this;
    }
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        last_error_ = rc;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // True when the statement failed on a constraint (a duplicate name, a check).
    bool run_checked() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
        if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::string text(int c) const {
        const auto* p = sqlite3_column_text(st_, c);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    int last_error_ = 0;
};

}  // namespace lumo::user_db_realm
