#pragma once

// Prepared statements, their parameters and the rows they yield.

#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/sqlite_value.hpp>
#include <lumo/utils/string_hash.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace lumo::sqlite3pp {

class result;

struct column_info {
    std::string name;
    value_type type = value_type::null;
};

// Searched with a string_view without building a string.
using column_index_map = utils::string_key_map<std::int64_t>;

value_type column_type_from_sqlite(int storage_class) noexcept;

class statement {
public:
    statement() noexcept = default;
    // Takes ownership of the handle (which may be null).
    statement(sqlite3_stmt* handle, database* db);
    ~statement();
    statement(statement&& other) noexcept;
    statement& operator=(statement&& other) noexcept;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // 1-based positions. A uint64 above the int64 range is stored as a blob of its decimal digits: no column
    // affinity converts a blob, so the number comes back exactly (as text) instead of as a rounded real.
    void bind(int position, const value& v, std::error_code& ec) noexcept;
    void bind(int position, const value& v) {
        if (const int rc = bind_raw(position, v); rc != 0) throw_bind_error(position, rc);
    }
    // Names as written in the SQL, prefix included (":limit").
    void bind_named(const char* name, const value& v, std::error_code& ec) noexcept;
    void bind_named(const std::string& name, const value& v, std::error_code& ec) noexcept;
    void bind_named(const char* name, const value& v);
    void bind_named(const std::string& name, const value& v);

    static int parameter_index(sqlite3_stmt* h, const char* name) noexcept;
    static int reset(sqlite3_stmt* h) noexcept;
    int reset() noexcept { return reset(handle_); }
    void clear_bindings(std::error_code& ec) noexcept;
    void clear_bindings();

    // One cell of the current row. TEXT cells are views into SQLite's buffer (valid until the next step or
    // reset) and keep every byte, embedded NULs included.
    value column_value(int position) const noexcept;
    std::int64_t column_index(std::string_view name) const noexcept;
    const std::vector<column_info>& columns() const noexcept { return columns_; }
    const column_index_map& column_indexes() const noexcept { return column_indexes_; }
    bool has_columns() const noexcept { return !columns_.empty(); }
    bool is_valid() const noexcept { return handle_ != nullptr; }
    static bool is_read_only(sqlite3_stmt* h) noexcept;

    sqlite3_stmt* handle() const noexcept { return handle_; }
    database* connection() const noexcept { return db_; }
    std::string_view sql() const noexcept { return sql_; }

    result execute(std::error_code& ec);
    result execute();

private:
    void destroy() noexcept;
    // Inline for the kinds that bind as they are, so that a value built at the call site binds directly.
    int bind_raw(int position, const value& v) noexcept {
        switch (v.type()) {
            case value_type::int64:
                return sqlite3_bind_int64(handle_, position, v.int64_ref());
            case value_type::real:
                return sqlite3_bind_double(handle_, position, v.real_ref());
            case value_type::text:
            case value_type::text_view: {
                const std::string_view t = v.text_bytes();
                // A null pointer would bind NULL; an empty text must stay an empty text.
                return sqlite3_bind_text64(handle_, position, t.data() ? t.data() : "", t.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            }
            default:
                return bind_other(position, v);
        }
    }
    int bind_other(int position, const value& v) noexcept;
    [[noreturn]] static void throw_bind_error(int position, int rc);

    std::string_view sql_;
    sqlite3_stmt* handle_ = nullptr;
    std::vector<column_info> columns_;
    column_index_map column_indexes_;
    database* db_ = nullptr;
};

class row {
public:
    row() = default;
    // Reads the current row of the result's statement.
    explicit row(const result& source);
    // A standalone row that owns its values and its name map (rows of result sets).
    row(std::vector<value> values, std::shared_ptr<const column_index_map> names)
        : values_(std::move(values)), own_indexes_(std::move(names)) {}

    void refill();
    // Turns the row into the end marker.
    void clear() noexcept;
    static row make_empty_row() { return row(); }

    std::int64_t column_index(std::string_view name) const noexcept;
    // Positions are 0-based; any integer type is taken (so that at(0) is not mistaken for a name).
    template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    value& at(I position) {
        return at_position(to_position(position));
    }
    template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    const value& at(I position) const {
        return at_position(to_position(position));
    }
    value& at(std::string_view name);
    const value& at(std::string_view name) const;
    value& at(const char* name) { return at(std::string_view(name)); }
    const value& at(const char* name) const { return at(std::string_view(name)); }
    value& at(const std::string& name) { return at(std::string_view(name)); }
    const value& at(const std::string& name) const { return at(std::string_view(name)); }
    value& operator[](std::size_t position) { return at_position(position); }
    const value& operator[](std::size_t position) const { return at_position(position); }

    std::size_t size() const noexcept { return values_.size(); }
    const std::vector<value>& values() const noexcept { return values_; }
    std::vector<value>& values() noexcept { return values_; }
    const result* source() const noexcept { return source_; }
    const std::shared_ptr<const column_index_map>& own_column_indexes() const noexcept { return own_indexes_; }
    // The end marker: no source and no own name map.
    bool is_end() const noexcept { return source_ == nullptr && !own_indexes_; }

private:
    template <typename I>
    static std::size_t to_position(I position) noexcept {
        if constexpr (std::is_signed_v<I>)
            if (position < 0) return static_cast<std::size_t>(-1);
        return static_cast<std::size_t>(position);
    }
    value& at_position(std::size_t position) {
        if (position >= values_.size()) throw_out_of_range();
        return values_[position];
    }
    const value& at_position(std::size_t position) const {
        if (position >= values_.size()) throw_out_of_range();
        return values_[position];
    }
    [[noreturn]] static void throw_out_of_range();

    const result* source_ = nullptr;
    std::vector<value> values_;
    std::shared_ptr<const column_index_map> own_indexes_;
};

}  // namespace lumo::sqlite3pp
