#include <lumo/sqlite3pp/error.hpp>
#include <lumo/sqlite3pp/statement.hpp>

#include <lumo/utils/error_category.hpp>

#include <sqlite3.h>

namespace lumo::sqlite3pp {

namespace {

std::string sqlite_text(int value) {
    const char* s = sqlite3_errstr(value);
    return s ? std::string(s) : std::string();
}

constexpr utils::error_text internal_messages[] = {
    {internal_error::query_too_long, "query too long"},
    {internal_error::query_empty, "query empty"},
    {internal_error::parameter_not_found, "parameter not found"},
    {internal_error::already_committed, "already committed"},
    {internal_error::column_index_out_of_range, "column index out of range"},
    {internal_error::too_many_parameters, "too many parameters"},
    {internal_error::encryption_key_too_long, "encryption key too long"},
};

}  // namespace

class error_source_category_type final : public std::error_category {
public:
    const char* name() const noexcept override { return "lumo:sqlite3pp"; }
    std::string message(int value) const override {
        if (value == static_cast<int>(error_source::other)) return "other";
        return sqlite_text(value);
    }
    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        if (code.value() == 0 && condition == 0) return true;
        if (!is_sqlite_error(code.category())) return false;
        if ((code.value() & 0xFF) == condition) return true;
        if (&code.category() == &generic_error_category() && condition == 0 &&
            (code.value() == SQLITE_ROW || code.value() == SQLITE_DONE))
            return true;
        return false;
    }
};

// Constant-initialised instances: their addresses are fixed at link time, so telling categories apart is a
// handful of pointer comparisons on the hot paths.
namespace {
using sqlite_category = utils::function_error_category;
constinit const sqlite_category generic_instance{"lumo:sqlite3pp", &sqlite3_errstr};
constinit const sqlite_category error_instance{"lumo:sqlite3pp:error", &sqlite3_errstr};
constinit const sqlite_category abort_instance{"lumo:sqlite3pp:abort", &sqlite3_errstr};
constinit const sqlite_category busy_instance{"lumo:sqlite3pp:busy", &sqlite3_errstr};
constinit const sqlite_category locked_instance{"lumo:sqlite3pp:locked", &sqlite3_errstr};
constinit const sqlite_category readonly_instance{"lumo:sqlite3pp:readonly", &sqlite3_errstr};
constinit const sqlite_category io_instance{"lumo:sqlite3pp:io", &sqlite3_errstr};
constinit const sqlite_category corrupt_instance{"lumo:sqlite3pp:corrupt", &sqlite3_errstr};
constinit const sqlite_category cantopen_instance{"lumo:sqlite3pp:cantopen", &sqlite3_errstr};
constinit const sqlite_category constraint_instance{"lumo:sqlite3pp:constraint", &sqlite3_errstr};
constinit const utils::table_error_category internal_instance{"lumo:sqlite3pp:internal", internal_messages};
constinit const error_source_category_type error_source_instance;
}  // namespace

#define LUMO_CATEGORY_INSTANCE(fn, inst) \
    const std::error_category& fn() noexcept { return inst; }

LUMO_CATEGORY_INSTANCE(generic_error_category, generic_instance)
LUMO_CATEGORY_INSTANCE(error_error_category, error_instance)
LUMO_CATEGORY_INSTANCE(abort_error_category, abort_instance)
LUMO_CATEGORY_INSTANCE(busy_error_category, busy_instance)
LUMO_CATEGORY_INSTANCE(locked_error_category, locked_instance)
LUMO_CATEGORY_INSTANCE(readonly_error_category, readonly_instance)
LUMO_CATEGORY_INSTANCE(io_error_category, io_instance)
LUMO_CATEGORY_INSTANCE(corrupt_error_category, corrupt_instance)
LUMO_CATEGORY_INSTANCE(cantopen_error_category, cantopen_instance)
LUMO_CATEGORY_INSTANCE(constraint_error_category, constraint_instance)
LUMO_CATEGORY_INSTANCE(internal_error_category, internal_instance)
LUMO_CATEGORY_INSTANCE(error_source_category, error_source_instance)
#undef LUMO_CATEGORY_INSTANCE

std::error_code make_error_code(int sqlite_result) noexcept {
    if (static_cast<unsigned>(sqlite_result) <= 255u) return {sqlite_result, generic_error_category()};
    switch (sqlite_result & 0xFF) {
        case SQLITE_ERROR:
            return {sqlite_result, error_error_category()};
        case SQLITE_ABORT:
            return {sqlite_result, abort_error_category()};
        case SQLITE_BUSY:
            return {sqlite_result, busy_error_category()};
        case SQLITE_LOCKED:
            return {sqlite_result, locked_error_category()};
        case SQLITE_READONLY:
            return {sqlite_result, readonly_error_category()};
        case SQLITE_IOERR:
            return {sqlite_result, io_error_category()};
        case SQLITE_CORRUPT:
            return {sqlite_result, corrupt_error_category()};
        case SQLITE_CANTOPEN:
            return {sqlite_result, cantopen_error_category()};
        case SQLITE_CONSTRAINT:
            return {sqlite_result, constraint_error_category()};
        default:
            return {sqlite_result, generic_error_category()};
    }
}

std::error_code make_generic_error_code(int v) noexcept { return {v, generic_error_category()}; }
std::error_code make_io_error_code(int v) noexcept { return {v, io_error_category()}; }
std::error_code make_internal_error_code(int v) noexcept { return {v, internal_error_category()}; }
std::error_code make_error_code(internal_error e) noexcept { return make_internal_error_code(static_cast<int>(e)); }
std::error_condition make_error_condition(int v) noexcept { return {v, error_source_category()}; }
std::error_condition make_error_condition(error_source s) noexcept { return make_error_condition(static_cast<int>(s)); }

bool failed(const std::error_code& ec) noexcept {
    // The equivalence with error_source::ok, spelled out: this runs after every SQLite call.
    const int v = ec.value();
    if (v == 0) return false;
    const std::error_category& cat = ec.category();
    if (!is_sqlite_error(cat)) return true;
    if ((v & 0xFF) == 0) return false;
    return !(&cat == &generic_error_category() && (v == SQLITE_ROW || v == SQLITE_DONE));
}

bool is_sqlite_error(const std::error_category& cat) noexcept {
    const auto* c = &cat;
    return c == &generic_instance || c == &error_instance || c == &abort_instance || c == &busy_instance ||
           c == &locked_instance || c == &readonly_instance || c == &io_instance || c == &corrupt_instance ||
           c == &cantopen_instance || c == &constraint_instance;
}

sqlite_table_locked::sqlite_table_locked() : sqlite_error(make_generic_error_code(SQLITE_LOCKED)) {}
sqlite_database_locked::sqlite_database_locked() : sqlite_error(make_generic_error_code(SQLITE_BUSY)) {}
query_too_long::query_too_long() : exception(make_error_code(internal_error::query_too_long)) {}
too_many_parameters::too_many_parameters() : exception(make_error_code(internal_error::too_many_parameters)) {}
parameter_not_found::parameter_not_found(int position)
    : exception(make_error_code(internal_error::parameter_not_found), std::to_string(position)) {}
parameter_not_found::parameter_not_found(std::string_view name)
    : exception(make_error_code(internal_error::parameter_not_found), std::string(name)) {}
column_index_out_of_range::column_index_out_of_range()
    : exception(make_error_code(internal_error::column_index_out_of_range)) {}

void throw_on_error(const std::error_code& ec) {
    if (failed(ec)) throw_error(ec);
}

void throw_error(const std::error_code& ec) {
    if (&ec.category() == &internal_error_category()) {
        switch (static_cast<internal_error>(ec.value())) {
            case internal_error::query_too_long:
                throw query_too_long();
            case internal_error::query_empty:
                throw exception(ec, "Query was empty");
            case internal_error::already_committed:
                throw exception(ec, "Transaction already committed");
            case internal_error::too_many_parameters:
                throw too_many_parameters();
            default:
                break;
        }
    } else if (&ec.category() == &generic_error_category()) {
        if (ec.value() == SQLITE_LOCKED) throw sqlite_table_locked();
        if (ec.value() == SQLITE_BUSY) throw sqlite_database_locked();
    }
    throw exception(ec);
}

void throw_statement_error(std::string_view sql, const char* sqlite_message, const std::error_code& ec) {
    if (!failed(ec)) return;
    std::string text(sql);
    if (&ec.category() == &generic_error_category()) {
        if (ec.value() == SQLITE_LOCKED) throw sqlite_table_locked();
        if (ec.value() == SQLITE_BUSY) throw sqlite_database_locked();
    }
    if (is_sqlite_error(ec.category())) throw statement_error(ec, std::move(text), sqlite_message);
    throw_error(ec);
}

void throw_statement_error(const statement& stmt, const std::error_code& ec) {
    if (!failed(ec)) return;
    sqlite3* h = stmt.connection() ? stmt.connection()->handle() : nullptr;
    throw_statement_error(stmt.sql(), h ? sqlite3_errmsg(h) : "", ec);
}

}  // namespace lumo::sqlite3pp
