#pragma once

// The SQLite wrapper in one include.

#include <lumo/sqlite3pp/batch.hpp>
#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/error.hpp>
#include <lumo/sqlite3pp/result.hpp>
#include <lumo/sqlite3pp/sql_text.hpp>
#include <lumo/sqlite3pp/sqlite_value.hpp>
#include <lumo/sqlite3pp/statement.hpp>
#include <lumo/sqlite3pp/unlock_notification.hpp>
