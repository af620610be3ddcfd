#pragma once

// Journal handling of databases that run in WAL mode while open and return to a rollback journal when
// closed. Failures are only logged: the caller goes on with the database in whatever mode it has.

#include <lumo/sqlite3pp/database.hpp>

namespace lumo::kivo {

void enable_wal_mode(sqlite3pp::database& db, bool vacuum);
void disable_wal_mode(sqlite3pp::database& db);

}  // namespace lumo::kivo
