#pragma once

// Error codes, conditions and exceptions of the SQLite wrapper.
//
// A code made from an SQLite result keeps the full result code as its value; its category says which
// primary code an extended code belongs to. Callers ask "busy?", "locked?" or "success?" by comparing a
// code with an `error_source` condition, never by category identity.

#include <string>
#include <string_view>
#include <system_error>

namespace lumo::sqlite3pp {

class statement;

// The wrapper's own failures, which SQLite does not report.
enum class internal_error : int {
    query_too_long = 1,
    query_empty = 2,
    parameter_not_found = 3,
    already_committed = 4,
    column_index_out_of_range = 5,
    too_many_parameters = 6,
    encryption_key_too_long = 7,
};

// Conditions: SQLite primary result codes, plus `other`.
enum class error_source : int {
    other = -1,
    ok = 0,
    busy = 5,
    locked = 6,
};

const std::error_category& generic_error_category() noexcept;
const std::error_category& error_error_category() noexcept;
const std::error_category& abort_error_category() noexcept;
const std::error_category& busy_error_category() noexcept;
const std::error_category& locked_error_category() noexcept;
const std::error_category& readonly_error_category() noexcept;
const std::error_category& io_error_category() noexcept;
const std::error_category& corrupt_error_category() noexcept;
const std::error_category& cantopen_error_category() noexcept;
const std::error_category& constraint_error_category() noexcept;
const std::error_category& internal_error_category() noexcept;
const std::error_category& error_source_category() noexcept;

// An SQLite result code (plain or extended) in the category of its primary code.
std::error_code make_error_code(int sqlite_result) noexcept;
std::error_code make_generic_error_code(int value) noexcept;
std::error_code make_io_error_code(int value) noexcept;
std::error_code make_internal_error_code(int value) noexcept;
std::error_code make_error_code(internal_error e) noexcept;
std::error_condition make_error_condition(int value) noexcept;
std::error_condition make_error_condition(error_source s) noexcept;

// True when the code is not equivalent to error_source::ok.
bool failed(const std::error_code& ec) noexcept;
// True for the generic category and the nine per-primary-code categories.
bool is_sqlite_error(const std::error_category& cat) noexcept;

class exception : public std::system_error {
public:
    explicit exception(std::error_code ec) : std::system_error(ec) {}
    exception(std::error_code ec, const std::string& what) : std::system_error(ec, what) {}
};

class sqlite_error : public exception {
public:
    using exception::exception;
};

class statement_error : public sqlite_error {
public:
    statement_error(std::error_code ec, std::string sql, const char* sqlite_message)
        : sqlite_error(ec, sqlite_message ? sqlite_message : ""), sql_(std::move(sql)) {}
    const std::string& sql() const noexcept { return sql_; }

private:
    std::string sql_;
};

class sqlite_table_locked : public sqlite_error {
public:
    sqlite_table_locked();
};

class sqlite_database_locked : public sqlite_error {
public:
    sqlite_database_locked();
};

class query_too_long : public exception {
public:
    query_too_long();
};

class too_many_parameters : public exception {
public:
    too_many_parameters();
};

class parameter_not_found : public exception {
public:
    explicit parameter_not_found(int position);
    explicit parameter_not_found(std::string_view name);
};

class column_index_out_of_range : public exception {
public:
    column_index_out_of_range();
};

// Throws when `failed(ec)`.
void throw_on_error(const std::error_code& ec);
// Always throws the exception that belongs to the code.
[[noreturn]] void throw_error(const std::error_code& ec);
// Throws when `failed(ec)`; SQLite failures become statement_error carrying the SQL text.
void throw_statement_error(std::string_view sql, const char* sqlite_message, const std::error_code& ec);
void throw_statement_error(const statement& stmt, const std::error_code& ec);

}  // namespace lumo::sqlite3pp

template <>
struct std::is_error_code_enum<lumo::sqlite3pp::internal_error> : std::true_type {};
template <>
struct std::is_error_condition_enum<lumo::sqlite3pp::error_source> : std::true_type {};
