#include <lumo/sqlite3pp/batch.hpp>
#include <lumo/sqlite3pp/unlock_notification.hpp>

#include <sqlite3.h>

#include <optional>

namespace lumo::sqlite3pp {

result_set::result_set(result& r)
    : valid_(r.stmt() && r.stmt()->is_valid()), last_insert_rowid_(r.last_insert_rowid()), changes_(r.changes()) {
    if (!r.stmt()) return;
    columns_ = r.stmt()->columns();
    auto names = std::make_shared<column_index_map>();
    names->reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
        names->insert_or_assign(columns_[i].name, static_cast<std::int64_t>(i));
    column_indexes_ = names;
    if (columns_.empty()) return;
    for (auto it = r.begin(); it != r.end(); ++it) {
        std::vector<value> cells;
        cells.reserve(it->size());
        // Copies own their text: the views die with the next step.
        for (const value& v : it->values()) cells.emplace_back(v);
        rows_.emplace_back(std::move(cells), it->own_column_indexes() ? it->own_column_indexes() : column_indexes_);
    }
}

batch database::make_batch(std::string sql) { return batch(this, std::move(sql), true); }

batch database::make_deferred_batch(std::string sql) { return batch(this, std::move(sql), false); }

batch::batch(database* db, std::string sql, bool prepare_now) : sql_(std::move(sql)), prepared_(prepare_now), db_(db) {
    if (!prepare_now) return;
    const char* cursor = sql_.data();
    const char* end = cursor + sql_.size();
    while (cursor < end) statements_.push_back(prepare_next(cursor, end));
}

void batch::set_parameter(const std::string& name, const value& v) {
    auto it = parameters_.find(name);
    if (it == parameters_.end()) it = parameters_.emplace(name, value()).first;
    it->second = v;
}

statement batch::prepare_next(const char*& cursor, const char* end, std::error_code& ec) {
    ec.clear();
    const std::ptrdiff_t n = end - cursor;
    if (n == 0) {
        ec = make_error_code(internal_error::query_empty);
        return {};
    }
    sqlite3* h = db_->handle();
    if (n < 0 || n >= (std::ptrdiff_t{1} << 31) || n > sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        ec = make_error_code(internal_error::query_too_long);
        return {};
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc;
    retry_backoff backoff;
    for (;;) {
        rc = sqlite3_prepare_v2(h, cursor, static_cast<int>(n), &raw, &tail);
        if (rc == SQLITE_LOCKED) {
            unlock_notification wait_for(*db_);
            if (wait_for.wait() != 0) backoff.wait();
        } else if (rc == SQLITE_BUSY) {
            backoff.wait();
        } else {
            break;
        }
    }
    ec = make_error_code(rc);
    if (ec != error_source::ok) return {};
    ec.clear();
    cursor = tail;
    if (!raw) {
        ec = make_error_code(internal_error::query_empty);
        return {};
    }
    return statement(raw, db_);
}

statement batch::prepare_next(const char*& cursor, const char* end) {
    std::error_code ec;
    statement s = prepare_next(cursor, end, ec);
    if (ec)
        throw_statement_error(std::string_view(cursor, static_cast<std::size_t>(end - cursor)),
                              sqlite3_errmsg(db_->handle()), ec);
    return s;
}

template <bool Throw>
bool batch::run_one(statement& stmt, std::vector<result_set>& out, std::error_code& ec) {
    stmt.reset();
    stmt.clear_bindings(ec);
    for (const auto& [name, v] : parameters_) {
        stmt.bind_named(name, v, ec);
        if (ec == internal_error::parameter_not_found) continue;  // this statement does not use the name
        if (failed(ec)) {
            if constexpr (Throw) throw_statement_error(stmt, ec);
            return false;
        }
    }
    ec.clear();
    if constexpr (Throw) {
        result r = stmt.execute();
        if (stmt.is_valid()) out.emplace_back(r);
    } else {
        result r = stmt.execute(ec);
        if (failed(ec)) return false;
        if (stmt.is_valid()) out.emplace_back(r);
    }
    return true;
}

template <bool Throw>
std::vector<result_set> batch::run(std::error_code& ec) {
    ec.clear();
    std::vector<result_set> out;
    std::optional<transaction> tx;
    if constexpr (Throw) {
        tx.emplace(*db_);
    } else {
        tx.emplace(*db_, ec);
        if (failed(ec)) return {};
    }
    if (prepared_) {
        for (statement& s : statements_)
            if (!run_one<Throw>(s, out, ec)) return {};
    } else {
        const char* cursor = sql_.data();
        const char* end = cursor + sql_.size();
        while (cursor < end) {
            statement s = prepare_next(cursor, end, ec);
            if (ec == internal_error::query_empty) continue;  // only white space or comments were left
            if (failed(ec)) {
                if constexpr (Throw)
                    throw_statement_error(std::string_view(cursor, static_cast<std::size_t>(end - cursor)),
                                          sqlite3_errmsg(db_->handle()), ec);
                return {};
            }
            if (!run_one<Throw>(s, out, ec)) return {};
        }
    }
    if constexpr (Throw) {
        tx->commit();
    } else {
        tx->commit(ec);
        if (failed(ec)) return {};
    }
    return out;
}

std::vector<result_set> batch::execute(std::error_code& ec) { return run<false>(ec); }

std::vector<result_set> batch::execute() {
    std::error_code ec;
    return run<true>(ec);
}

}  // namespace lumo::sqlite3pp
