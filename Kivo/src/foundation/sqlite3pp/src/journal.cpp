#include <lumo/sqlite3pp/journal.hpp>
#include <lumo/sqlite3pp/result.hpp>

#include "log.hpp"

namespace lumo::kivo {

namespace {

using sqlite3pp::database;

// Runs one statement; a PRAGMA's first row is fetched (and dropped) so that it takes effect.
void run(database& db, std::string_view sql) {
    sqlite3pp::result r = db.execute(sql);
    if (sql.rfind("pragma", 0) == 0) (void)r.begin();
}

void log_statement_failure(const sqlite3pp::exception& e) {
    if (const auto* se = dynamic_cast<const sqlite3pp::statement_error*>(&e)) {
        sqlite3pp::detail::logger()->error(
            "An error occurred while executing an sql statement.\n  sql(): {}\n  what(): {}", se->sql(), se->what());
    } else {
        sqlite3pp::detail::logger()->error("An error occurred while executing an sql statement.\n  what(): {}",
                                           e.what());
    }
}

}  // namespace

void enable_wal_mode(database& db, bool vacuum) {
    try {
        run(db, "pragma synchronous(FULL)");
        run(db, "pragma temp_store(MEMORY)");
        try {
            run(db, "pragma journal_size_limit(4194304)");
            run(db, "pragma journal_mode(WAL)");
        } catch (const sqlite3pp::exception& e) {
            sqlite3pp::detail::logger()->warn("Unable to set database journaling mode.\n  what(): {}", e.what());
        }
        if (!vacuum) return;
        run(db, "pragma temp_store(FILE)");
        run(db, "VACUUM");
        run(db, "pragma temp_store(MEMORY)");
    } catch (const sqlite3pp::exception& e) {
        log_statement_failure(e);
        return;
    }
    try {
        run(db, "pragma wal_checkpoint(PASSIVE)");
    } catch (const sqlite3pp::exception& e) {
        sqlite3pp::detail::logger()->warn("Unable flush WAL journal.\n  what(): {}", e.what());
    }
}

void disable_wal_mode(database& db) {
    try {
        run(db, "pragma journal_mode(DELETE)");
        run(db, "pragma optimize");
    } catch (const sqlite3pp::exception& e) {
        log_statement_failure(e);
    }
}

}  // namespace lumo::kivo
