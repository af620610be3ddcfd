#include <lumo/kivo/userdata_storage/userdata_storage.hpp>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <sqlite3.h>

#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/sqlite3pp/error.hpp>
#include <lumo/sqlite3pp/journal.hpp>
#include <lumo/sqlite3pp/statement.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;

namespace {

constexpr std::string_view add_realm_user_sql = R"(
INSERT OR IGNORE INTO [RealmUsers] ([realm], [guid]) VALUES (:realm, :guid)
)";
constexpr std::string_view add_realm_group_sql = R"(
INSERT OR IGNORE INTO [RealmGroups] ([realm], [guid]) VALUES (:realm, :guid)
)";
constexpr std::string_view remove_realm_user_sql = R"(
DELETE FROM [RealmUsers] WHERE [guid] = :guid
)";
constexpr std::string_view remove_realm_group_sql = R"(
DELETE FROM [RealmGroups] WHERE [guid] = :guid
)";
constexpr std::string_view set_user_value_sql = R"(
INSERT INTO [UserData] ([guid], [key], [value]) VALUES (:guid, :key, :value)
	ON CONFLICT ([guid], [key]) DO UPDATE SET [value] = :value
)";
constexpr std::string_view set_group_value_sql = R"(
INSERT INTO [GroupData] ([guid], [key], [value], [priority]) VALUES (:guid, :key, :value, :priority)
	ON CONFLICT ([guid], [key]) DO UPDATE SET [value] = :value, [priority] = :priority
)";
constexpr std::string_view delete_user_value_sql = R"(
DELETE FROM [UserData] WHERE [guid] = :guid AND [key] = :key
)";
constexpr std::string_view delete_group_value_sql = R"(
DELETE FROM [GroupData] WHERE [guid] = :guid AND [key] = :key
)";
constexpr std::string_view clear_user_data_sql = R"(
DELETE FROM [UserData] WHERE [guid] = :guid
)";
constexpr std::string_view load_user_data_sql = R"(
SELECT [key], [value] FROM [UserData] WHERE [guid] = :guid
)";
constexpr std::string_view load_group_entries_sql = R"(
SELECT [key], [value], [priority] FROM [GroupData] WHERE [guid] = :guid
)";

std::string guid_text(const v2::guid& g) {
    const auto s = g.str();
    return std::string(s.c_str(), s.size());
}

std::error_code sqlite_code(sqlite3_stmt* st) {
    return sqlite3pp::make_error_code(sqlite3_extended_errcode(sqlite3_db_handle(st)));
}

void check_bind(sqlite3_stmt* st, int rc) {
    if (rc != SQLITE_OK) throw std::system_error(sqlite3pp::make_error_code(rc));
    (void)st;
}

int index_of(sqlite3_stmt* st, const char* name) {
    const int i = sqlite3_bind_parameter_index(st, name);
    if (i == 0) throw std::system_error(sqlite3pp::make_error_code(sqlite3pp::internal_error::parameter_not_found));
    return i;
}

void bind_text(sqlite3_stmt* st, const char* name, std::string_view text) {
    check_bind(st, sqlite3_bind_text64(st, index_of(st, name), text.data() ? text.data() : "", text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
}

void bind_int(sqlite3_stmt* st, const char* name, std::int64_t v) {
    check_bind(st, sqlite3_bind_int64(st, index_of(st, name), v));
}

// The value column has no declared type, so what is bound here is the storage class that is kept.
void bind_value(sqlite3_stmt* st, const char* name, const v2::io_value& v) {
    const int i = index_of(st, name);
    const auto integer = [&](std::int64_t n) { check_bind(st, sqlite3_bind_int64(st, i, n)); };
    const auto unsigned_integer = [&](std::uint64_t n) {
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            integer(static_cast<std::int64_t>(n));
        } else {
            const std::string digits = std::to_string(n);
            check_bind(st, sqlite3_bind_text64(st, i, digits.data(), digits.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        }
    };
    switch (v.index()) {
        case 1:
            return integer(*v.get_if<bool>() ? 1 : 0);
        case 2:
            return integer(*v.get_if<signed char>());
        case 3:
            return integer(*v.get_if<short>());
        case 4:
            return integer(*v.get_if<int>());
        case 5:
            return integer(static_cast<std::int32_t>(*v.get_if<v2::io_long>()));
        case 6:
            return integer(*v.get_if<long long>());
        case 7:
            return integer(*v.get_if<unsigned char>());
        case 8:
            return integer(*v.get_if<unsigned short>());
        case 9:
            return unsigned_integer(*v.get_if<unsigned int>());
        case 10:
            return unsigned_integer(static_cast<std::uint32_t>(*v.get_if<v2::io_ulong>()));
        case 11:
            return unsigned_integer(*v.get_if<unsigned long long>());
        case 12:
            return check_bind(st, sqlite3_bind_double(st, i, static_cast<double>(*v.get_if<float>())));
        case 13:
            return check_bind(st, sqlite3_bind_double(st, i, *v.get_if<double>()));
        case 14:
            return integer(*v.get_if<char>());
        case 15: {
            const auto& s = *v.get_if<v2::utility::string>();
            return check_bind(st, sqlite3_bind_text64(st, i, s.c_str(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        }
        default:  // empty, objects, arrays
            return check_bind(st, sqlite3_bind_null(st, i));
    }
}

v2::io_value read_value(sqlite3_stmt* st, int column) {
    switch (sqlite3_column_type(st, column)) {
        case SQLITE_INTEGER:
            return v2::io_value(static_cast<long long>(sqlite3_column_int64(st, column)));
        case SQLITE_FLOAT:
            return v2::io_value(sqlite3_column_double(st, column));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
            return v2::io_value(
                std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column))));
        }
        case SQLITE_BLOB: {
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
            if (size == 0) return {};
            return v2::io_value(std::string_view(static_cast<const char*>(sqlite3_column_blob(st, column)), size));
        }
        default:
            return {};
    }
}

std::string read_text(sqlite3_stmt* st, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// Runs a statement that returns no rows.
void execute(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::system_error(sqlite_code(st));
}

// Calls `row` for every result row.
template <typename Row>
void for_each_row(sqlite3_stmt* st, Row&& row) {
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw std::system_error(sqlite_code(st));
        row(st);
    }
}

// Takes the cached statement (locking the connection), runs `body` on it and always gives it back; a failure of
// either ends up in `error`.
template <typename Body>
void with_statement(sqlite3pp::cached_statement& cached, std::error_code& error, Body&& body) {
    error = std::error_code(0, std::system_category());
    try {
        auto guard = cached.acquire();
        body(guard->handle());
    } catch (const std::system_error& e) {
        error = e.code();
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace

struct sqlite_userdata_storage::statements {
    sqlite3pp::cached_statement add_realm_user;
    sqlite3pp::cached_statement add_realm_group;
    sqlite3pp::cached_statement remove_realm_user;
    sqlite3pp::cached_statement remove_realm_group;
    sqlite3pp::cached_statement set_user_value;
    sqlite3pp::cached_statement set_group_value;
    sqlite3pp::cached_statement delete_user_value;
    sqlite3pp::cached_statement delete_group_value;
    sqlite3pp::cached_statement clear_user_data;
    sqlite3pp::cached_statement load_user_data;
    sqlite3pp::cached_statement load_group_entries;

    explicit statements(sqlite3pp::database& db)
        : add_realm_user(db.prepare(add_realm_user_sql)),
          add_realm_group(db.prepare(add_realm_group_sql)),
          remove_realm_user(db.prepare(remove_realm_user_sql)),
          remove_realm_group(db.prepare(remove_realm_group_sql)),
          set_user_value(db.prepare(set_user_value_sql)),
          set_group_value(db.prepare(set_group_value_sql)),
          delete_user_value(db.prepare(delete_user_value_sql)),
          delete_group_value(db.prepare(delete_group_value_sql)),
          clear_user_data(db.prepare(clear_user_data_sql)),
          load_user_data(db.prepare(load_user_data_sql)),
          load_group_entries(db.prepare(load_group_entries_sql)) {}
};

sqlite_userdata_storage::sqlite_userdata_storage(const std::filesystem::path& file,
                                                 std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)) {
    db_ = sqlite3pp::database::open(file, sqlite3pp::database::read_write_flags);
    // Data rows may only exist for registered users and groups; unregistering removes them.
    sqlite3pp::database::set_foreign_keys(db_.handle(), true);
    enable_wal_mode(db_, true);
    dataset_upgrader upgrader(logger_);
    upgrader.add("userdata", std::make_unique<dataset_updater_userdata_storage>(db_));
    if (!upgrader.run()) throw std::runtime_error("failed to update userdata storage");
    statements_ = std::make_unique<statements>(db_);
}

sqlite_userdata_storage::~sqlite_userdata_storage() {
    if (!db_.is_open()) return;
    disable_wal_mode(db_);
    statements_.reset();
}

void sqlite_userdata_storage::add_realm_user(std::string_view realm, const v2::guid& user, std::error_code& error) {
    with_statement(statements_->add_realm_user, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":realm", realm);
        bind_text(st, ":guid", guid_text(user));
        execute(st);
    });
}

void sqlite_userdata_storage::add_realm_group(std::string_view realm, const v2::guid& group, std::error_code& error) {
    with_statement(statements_->add_realm_group, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":realm", realm);
        bind_text(st, ":guid", guid_text(group));
        execute(st);
    });
}

void sqlite_userdata_storage::remove_realm_user(const v2::guid& user, std::error_code& error) {
    with_statement(statements_->remove_realm_user, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(user));
        execute(st);
    });
}

void sqlite_userdata_storage::remove_realm_group(const v2::guid& group, std::error_code& error) {
    with_statement(statements_->remove_realm_group, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(group));
        execute(st);
    });
}

void sqlite_userdata_storage::set_user_value(const v2::guid& user, std::string_view key, const v2::io_value& value,
                                             std::error_code& error) {
    with_statement(statements_->set_user_value, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(user));
        bind_text(st, ":key", key);
        bind_value(st, ":value", value);
        execute(st);
    });
}

void sqlite_userdata_storage::set_group_value(const v2::guid& group, std::string_view key, const v2::io_value& value,
                                              std::int64_t priority, std::error_code& error) {
    with_statement(statements_->set_group_value, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(group));
        bind_text(st, ":key", key);
        bind_value(st, ":value", value);
        bind_int(st, ":priority", priority);
        execute(st);
    });
}

void sqlite_userdata_storage::delete_user_value(const v2::guid& user, std::string_view key, std::error_code& error) {
    with_statement(statements_->delete_user_value, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(user));
        bind_text(st, ":key", key);
        execute(st);
    });
}

void sqlite_userdata_storage::delete_group_value(const v2::guid& group, std::string_view key, std::error_code& error) {
    with_statement(statements_->delete_group_value, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(group));
        bind_text(st, ":key", key);
        execute(st);
    });
}

void sqlite_userdata_storage::clear_user_data(const v2::guid& user, std::error_code& error) {
    with_statement(statements_->clear_user_data, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(user));
        execute(st);
    });
}

user_data_map sqlite_userdata_storage::load_user_data(const v2::guid& user, std::error_code& error) {
    user_data_map out;
    with_statement(statements_->load_user_data, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(user));
        for_each_row(st, [&](sqlite3_stmt* row) { out.insert_or_assign(read_text(row, 0), read_value(row, 1)); });
    });
    if (error) out.clear();
    return out;
}

group_data_entries sqlite_userdata_storage::load_group_entries(const v2::guid& group, std::error_code& error) {
    group_data_entries out;
    with_statement(statements_->load_group_entries, error, [&](sqlite3_stmt* st) {
        bind_text(st, ":guid", guid_text(group));
        for_each_row(st, [&](sqlite3_stmt* row) {
            out.insert_or_assign(read_text(row, 0), group_data_entry{read_value(row, 1), sqlite3_column_int64(row, 2)});
        });
    });
    if (error) out.clear();
    return out;
}

user_data_map sqlite_userdata_storage::load_group_data(std::span<const v2::guid> groups, std::error_code& error) {
    error = std::error_code(0, std::system_category());
    group_data_entries merged;
    for (const auto& group : groups) {
        auto entries = load_group_entries(group, error);
        if (error) return {};
        for (auto& [key, entry] : entries) {
            const auto it = merged.find(key);
            if (it == merged.end()) {
                merged.emplace(key, std::move(entry));
            } else if (entry.priority > it->second.priority) {
                it->second = std::move(entry);  // strictly higher only: on a tie the earlier group keeps the key
            }
        }
    }
    user_data_map out;
    for (auto& [key, entry] : merged) out.emplace(key, std::move(entry.value));
    return out;
}

void sqlite_userdata_storage::load_user_data(key_value_map& out, const v2::guid& user, std::error_code& error) {
    out = load_user_data(user, error);
}

void sqlite_userdata_storage::load_group_data(key_value_map& out, std::span<const v2::guid> groups,
                                              std::error_code& error) {
    out = load_group_data(groups, error);
}

}  // namespace lumo::kivo
