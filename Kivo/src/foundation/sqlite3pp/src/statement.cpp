#include <lumo/sqlite3pp/result.hpp>
#include <lumo/sqlite3pp/statement.hpp>

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace lumo::sqlite3pp {

namespace {

constexpr std::size_t max_sql_length = std::size_t{1} << 31;

bool too_long_for(sqlite3* h, std::size_t length) noexcept {
    if (length >= max_sql_length) return true;
    const int limit = sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1);
    return static_cast<std::size_t>(limit) < length;
}

}  // namespace

value_type column_type_from_sqlite(int storage_class) noexcept {
    switch (storage_class) {
        case SQLITE_INTEGER:
            return value_type::int64;
        case SQLITE_FLOAT:
            return value_type::real;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return value_type::text;
        default:
            return value_type::null;
    }
}

statement::statement(sqlite3_stmt* handle, database* db) : handle_(handle), db_(db) {
    const int count = handle_ ? sqlite3_column_count(handle_) : 0;
    columns_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(handle_, i);
        columns_.push_back({name ? name : "", column_type_from_sqlite(sqlite3_column_type(handle_, i))});
    }
    column_indexes_.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
        column_indexes_.insert_or_assign(columns_[i].name, static_cast<std::int64_t>(i));
    if (handle_) {
        if (const char* text = sqlite3_sql(handle_)) sql_ = std::string_view(text, std::strlen(text));
    }
}

statement::~statement() { destroy(); }

void statement::destroy() noexcept {
    if (handle_) sqlite3_finalize(handle_);
    handle_ = nullptr;
}

statement::statement(statement&& other) noexcept
    : sql_(other.sql_),
      handle_(other.handle_),
      columns_(std::move(other.columns_)),
      column_indexes_(std::move(other.column_indexes_)),
      db_(other.db_) {
    other.handle_ = nullptr;
    other.sql_ = {};
    other.columns_.clear();
    other.column_indexes_.clear();
}

statement& statement::operator=(statement&& other) noexcept {
    if (this != &other) {
        destroy();
        sql_ = other.sql_;
        handle_ = other.handle_;
        columns_ = std::move(other.columns_);
        column_indexes_ = std::move(other.column_indexes_);
        db_ = other.db_;
        other.handle_ = nullptr;
        other.sql_ = {};
        other.columns_.clear();
        other.column_indexes_.clear();
    }
    return *this;
}

statement database::prepare(std::string_view sql, std::error_code& ec) {
    ec.clear();
    if (!handle_) {
        ec = make_error_code(SQLITE_MISUSE);  // a closed connection
        return {};
    }
    if (too_long_for(handle_, sql.size())) {
        ec = make_error_code(internal_error::query_too_long);
        return {};
    }
    sqlite3_stmt* h = nullptr;
    const std::error_code rc =
        make_error_code(sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &h, nullptr));
    if (rc != error_source::ok) {
        ec = rc;
        return {};
    }
    return statement(h, this);
}

statement database::prepare(std::string_view sql) {
    std::error_code ec;
    statement s = prepare(sql, ec);
    if (ec) throw_statement_error(sql, handle_ ? sqlite3_errmsg(handle_) : "", ec);
    return s;
}

int statement::bind_other(int position, const value& v) noexcept {
    int rc;
    switch (v.type()) {
        case value_type::boolean:
            rc = sqlite3_bind_int(handle_, position, v.bool_ref() ? 1 : 0);
            break;
        case value_type::uint64: {
            const std::uint64_t u = v.uint64_ref();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                rc = sqlite3_bind_int64(handle_, position, static_cast<sqlite3_int64>(u));
            } else {
                // As text, an INTEGER, REAL or NUMERIC column would silently store a rounded real.
                const std::string digits = std::to_string(u);
                rc = sqlite3_bind_blob64(handle_, position, digits.data(), digits.size(), SQLITE_TRANSIENT);
            }
            break;
        }
        case value_type::wide_text: {
            try {
                const std::string t = utf16_to_utf8(v.wide_ref());
                rc = sqlite3_bind_text64(handle_, position, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } catch (const std::range_error&) {
                rc = SQLITE_MISMATCH;  // malformed UTF-16 cannot be stored as text
            } catch (const std::bad_alloc&) {
                rc = SQLITE_NOMEM;
            }
            break;
        }
        default:
            rc = sqlite3_bind_null(handle_, position);
            break;
    }
    return rc;
}

void statement::bind(int position, const value& v, std::error_code& ec) noexcept {
    const int rc = bind_raw(position, v);
    if (rc == SQLITE_OK)
        ec.clear();
    else
        ec = make_error_code(rc);
}

void statement::throw_bind_error(int position, int rc) {
    const std::error_code ec = make_error_code(rc);
    if (ec == internal_error::parameter_not_found || ec == make_generic_error_code(SQLITE_RANGE))
        throw parameter_not_found(position);
    throw_error(ec);
}

void statement::bind_named(const char* name, const value& v, std::error_code& ec) noexcept {
    const int position = parameter_index(handle_, name);
    if (position > 0)
        bind(position, v, ec);
    else
        ec = make_error_code(internal_error::parameter_not_found);
}

void statement::bind_named(const std::string& name, const value& v, std::error_code& ec) noexcept {
    bind_named(name.c_str(), v, ec);
}

void statement::bind_named(const char* name, const value& v) {
    std::error_code ec;
    bind_named(name, v, ec);
    if (!ec) return;
    if (ec == internal_error::parameter_not_found || ec == make_generic_error_code(SQLITE_RANGE))
        throw parameter_not_found(std::string_view(name ? name : ""));
    throw_on_error(ec);
}

void statement::bind_named(const std::string& name, const value& v) { bind_named(name.c_str(), v); }

int statement::parameter_index(sqlite3_stmt* h, const char* name) noexcept {
    return h && name ? sqlite3_bind_parameter_index(h, name) : 0;
}

int statement::reset(sqlite3_stmt* h) noexcept { return sqlite3_reset(h); }

void statement::clear_bindings(std::error_code& ec) noexcept {
    if (handle_) sqlite3_clear_bindings(handle_);
    ec.clear();
}

void statement::clear_bindings() {
    std::error_code ec;
    clear_bindings(ec);
}

value statement::column_value(int position) const noexcept {
    sqlite3_value* cell = sqlite3_column_value(handle_, position);
    switch (sqlite3_value_type(cell)) {
        case SQLITE_INTEGER:
            return value(static_cast<std::int64_t>(sqlite3_value_int64(cell)));
        case SQLITE_FLOAT:
            return value(sqlite3_value_double(cell));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
            const int size = sqlite3_value_bytes(cell);
            if (!text || size < 0) return value(std::string());
            // The byte count, not strlen: a text may hold NUL bytes.
            return value(std::string_view(text, static_cast<std::size_t>(size)));
        }
        case SQLITE_BLOB: {
            const auto* blob = static_cast<const char*>(sqlite3_value_blob(cell));
            const int size = sqlite3_value_bytes(cell);
            if (!blob || size <= 0) return value(std::string());
            try {
                return value(std::string(blob, static_cast<std::size_t>(size)));
            } catch (...) {
                return value();
            }
        }
        default:
            return value();
    }
}

std::int64_t statement::column_index(std::string_view name) const noexcept {
    const auto it = column_indexes_.find(name);
    return it == column_indexes_.end() ? -1 : it->second;
}

bool statement::is_read_only(sqlite3_stmt* h) noexcept { return sqlite3_stmt_readonly(h) != 0; }

result statement::execute(std::error_code& ec) { return result(*this, ec); }

result statement::execute() { return result(*this); }

// Rows.

row::row(const result& source) : source_(&source) {
    const statement& s = *source.stmt();
    values_.resize(s.columns().size());
    for (std::size_t i = 0; i < values_.size(); ++i) values_[i] = s.column_value(static_cast<int>(i));
}

void row::refill() {
    if (!source_ || !source_->stmt()) return;
    const statement& s = *source_->stmt();
    const std::size_t n = s.columns().size();
    if (values_.size() != n) values_.resize(n);
    value* cells = values_.data();
    for (std::size_t i = 0; i < n; ++i) cells[i] = s.column_value(static_cast<int>(i));
}

void row::clear() noexcept {
    source_ = nullptr;
    own_indexes_.reset();
    for (auto& v : values_) v.reset();
}

std::int64_t row::column_index(std::string_view name) const noexcept {
    if (own_indexes_) {
        const auto it = own_indexes_->find(name);
        return it == own_indexes_->end() ? -1 : it->second;
    }
    if (source_ && source_->stmt()) return source_->stmt()->column_index(name);
    return -1;
}

void row::throw_out_of_range() { throw column_index_out_of_range(); }

value& row::at(std::string_view name) {
    const std::int64_t i = column_index(name);
    if (i < 0) throw column_index_out_of_range();
    return at_position(static_cast<std::size_t>(i));
}

const value& row::at(std::string_view name) const {
    const std::int64_t i = column_index(name);
    if (i < 0) throw column_index_out_of_range();
    return at_position(static_cast<std::size_t>(i));
}

}  // namespace lumo::sqlite3pp
