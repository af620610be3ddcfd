#include <lumo/kivo/dataset/schemas.hpp>

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <string>

namespace lumo::kivo {

namespace {

// The severity table survives a rebuild (it is not renamed), so creating it and its rows must accept
// that they are already there.
const std::vector<std::string_view> create_list = {
    "CREATE TABLE [UserCache] ([user_id] TEXT NOT NULL, [user_realm] TEXT NOT NULL, [username] TEXT, "
    "PRIMARY KEY ([user_id], [user_realm]))",

    "CREATE TABLE [Threads] ([thread_id] TEXT PRIMARY KEY NOT NULL, [timestamp] INTEGER NOT NULL, "
    "[user_realm] TEXT, [user_id] TEXT, "
    "[primary_message_id] TEXT UNIQUE REFERENCES [ThreadMessages] ([thread_message_id]) "
    "ON DELETE SET NULL ON UPDATE CASCADE, "
    "[deleted_timestamp] INTEGER, [deleted_user_realm] TEXT, [deleted_user_id] TEXT, "
    "FOREIGN KEY ([user_realm], [user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "FOREIGN KEY ([deleted_user_realm], [deleted_user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "CHECK (([deleted_timestamp] IS NULL AND [deleted_user_realm] IS NULL AND [deleted_user_id] IS NULL) OR "
    "([deleted_timestamp] IS NOT NULL AND [deleted_user_realm] IS NOT NULL AND [deleted_user_id] IS NOT NULL)))",

    "CREATE TABLE [ThreadReferences] ("
    "[thread_id] TEXT NOT NULL PRIMARY KEY REFERENCES [Threads] ([thread_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[type] TEXT NOT NULL CHECK ([type] IN ('global', 'alarm', 'alarm_type', 'trend')), "
    "[timestamp] INTEGER, [reference_id] NOT NULL)",

    "CREATE TABLE [ThreadMessages] ([thread_message_id] TEXT PRIMARY KEY NOT NULL, "
    "[thread_id] TEXT NOT NULL REFERENCES [Threads] ([thread_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[timestamp] INTEGER NOT NULL, [user_realm] TEXT NOT NULL, [user_id] TEXT NOT NULL, "
    "[reply_to] TEXT REFERENCES [ThreadMessages] ([thread_message_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[title] TEXT, [message] TEXT NOT NULL, "
    "[edited_timestamp] INTEGER, [edited_user_realm] STRING, [edited_user_id] STRING, "
    "[deleted_timestamp] INTEGER, [deleted_user_realm] TEXT, [deleted_user_id] TEXT, "
    "FOREIGN KEY ([user_realm], [user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "FOREIGN KEY ([deleted_user_realm], [deleted_user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "FOREIGN KEY ([edited_user_realm], [edited_user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "CHECK (([edited_timestamp] IS NULL AND [edited_user_realm] IS NULL AND [edited_user_id] IS NULL) OR "
    "([edited_timestamp] IS NOT NULL AND [edited_user_realm] IS NOT NULL AND [edited_user_id] IS NOT NULL)), "
    "CHECK (([deleted_timestamp] IS NULL AND [deleted_user_realm] IS NULL AND [deleted_user_id] IS NULL) OR "
    "([deleted_timestamp] IS NOT NULL AND [deleted_user_realm] IS NOT NULL AND [deleted_user_id] IS NOT NULL)))",

    "CREATE TABLE [ThreadMessageHistory] ([thread_message_history_id] TEXT PRIMARY KEY NOT NULL, "
    "[thread_message_id] TEXT NOT NULL REFERENCES [ThreadMessages] ([thread_message_id]) "
    "ON DELETE RESTRICT ON UPDATE CASCADE, "
    "[thread_id] TEXT NOT NULL REFERENCES [Threads] ([thread_id]) ON DELETE RESTRICT ON UPDATE CASCADE, "
    "[timestamp] INTEGER NOT NULL, [user_realm] TEXT NOT NULL, [user_id] TEXT NOT NULL, "
    "[reply_to] TEXT REFERENCES [ThreadMessages] ([thread_message_id]) ON DELETE RESTRICT ON UPDATE CASCADE, "
    "[title] TEXT, [message] TEXT NOT NULL, "
    "[edited_timestamp] INTEGER, [edited_user_realm] TEXT, [edited_user_id] TEXT, "
    "FOREIGN KEY ([user_realm], [user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "FOREIGN KEY ([edited_user_realm], [edited_user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT, "
    "CHECK (([edited_timestamp] IS NULL AND [edited_user_realm] IS NULL AND [edited_user_id] IS NULL) OR "
    "([edited_timestamp] IS NOT NULL AND [edited_user_realm] IS NOT NULL AND [edited_user_id] IS NOT NULL)))",

    "CREATE TABLE IF NOT EXISTS [LogSeverities] ([severity] TEXT PRIMARY KEY NOT NULL, [order] INTEGER NOT NULL) "
    "WITHOUT ROWID, STRICT",

    "INSERT OR IGNORE INTO [LogSeverities] ([severity], [order]) VALUES ('info', 0), ('warning', 1), ('alarm', 2)",

    "CREATE TABLE [Log] ([record_id] TEXT PRIMARY KEY NOT NULL, [timestamp_in] INTEGER NOT NULL, "
    "[timestamp_out] INTEGER, "
    "[severity] TEXT NOT NULL DEFAULT ('info') REFERENCES [LogSeverities] ([severity]) "
    "ON DELETE RESTRICT ON UPDATE CASCADE, "
    "[type] TEXT NOT NULL, [sub_type] TEXT NOT NULL, [user_realm] TEXT, [user_id] TEXT, "
    "[remote_endpoint] TEXT, [data] BLOB, "
    "FOREIGN KEY ([user_realm], [user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE SET NULL ON UPDATE SET NULL) STRICT",

    "CREATE INDEX [Log_timestamps_index] ON [Log] ([timestamp_in] ASC, [timestamp_out] ASC)",

    "CREATE TABLE [LogKeywords] ([type] TEXT NOT NULL, [sub_type] TEXT NOT NULL, [keyword] TEXT NOT NULL, "
    "PRIMARY KEY ([type], [sub_type], [keyword]))",

    "CREATE INDEX [LogKeywords_type_index] ON [LogKeywords] ([type], [sub_type])",

    "CREATE TABLE [Acknowledgements] ("
    "[record_id] TEXT PRIMARY KEY NOT NULL REFERENCES [Log] ([record_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[timestamp] INTEGER NOT NULL, [user_realm] TEXT NOT NULL, [user_id] TEXT NOT NULL, "
    "[remote_endpoint] TEXT, [thread_id] INTEGER, "
    "FOREIGN KEY ([user_realm], [user_id]) REFERENCES [UserCache] ([user_realm], [user_id]) "
    "ON DELETE RESTRICT ON UPDATE RESTRICT)",

    "CREATE TABLE [Alarms] ("
    "[record_id] TEXT PRIMARY KEY NOT NULL REFERENCES [Log] ([record_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[alarm_index] INTEGER NOT NULL, [alarm_group] INTEGER NOT NULL DEFAULT (0), [real_id] INTEGER UNIQUE, "
    "[historic] INTEGER NOT NULL DEFAULT (1), [acknowledgeable] INTEGER NOT NULL DEFAULT (0), "
    "[timestamp_in] INTEGER, [timestamp_out] INTEGER, [timestamp_acknowledged] INTEGER, "
    "[severity] TEXT NOT NULL DEFAULT ('info') REFERENCES [LogSeverities] ([severity]) "
    "ON DELETE RESTRICT ON UPDATE CASCADE)",

    "CREATE INDEX [Alarms_timestamps_index] ON [Alarms] ([timestamp_in] ASC, [timestamp_out] ASC)",

    "CREATE TABLE [AlarmAttributes] ("
    "[record_id] TEXT NOT NULL REFERENCES [Alarms] ([record_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[key] TEXT NOT NULL, [value], PRIMARY KEY ([record_id], [key]))",

    "CREATE TABLE [AlarmItemContext] ("
    "[record_id] TEXT NOT NULL REFERENCES [Alarms] ([record_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[item_alias] TEXT NOT NULL, [value], PRIMARY KEY ([record_id], [item_alias]))",
};

constexpr std::string_view alarm_fill_in =
    "UPDATE [Alarms] SET "
    "[timestamp_in] = (SELECT [Log].[timestamp_in] FROM [Log] WHERE [Log].[record_id] = [Alarms].[record_id]), "
    "[timestamp_out] = (SELECT [Log].[timestamp_out] FROM [Log] WHERE [Log].[record_id] = [Alarms].[record_id]), "
    "[severity] = (SELECT [Log].[severity] FROM [Log] WHERE [Log].[record_id] = [Alarms].[record_id]), "
    "[timestamp_acknowledged] = (SELECT [Acknowledgements].[timestamp] FROM [Acknowledgements] "
    "WHERE [Acknowledgements].[record_id] = [Alarms].[record_id])";

constexpr std::string_view rename_order[] = {
    "Acknowledgements",     "AlarmAttributes", "AlarmItemContext", "Alarms",  "Log",       "LogKeywords",
    "ThreadMessageHistory", "ThreadMessages",  "ThreadReferences", "Threads", "UserCache",
};

constexpr std::string_view copy_order[] = {
    "UserCache",        "Log",     "LogKeywords",          "Acknowledgements", "Alarms",           "AlarmAttributes",
    "AlarmItemContext", "Threads", "ThreadMessageHistory", "ThreadMessages",   "ThreadReferences",
};

// Children before their parents: dropping a table deletes its rows first, and a RESTRICT reference
// (message history to messages and threads) refuses that at once, deferred checks or not.
constexpr std::string_view drop_order[] = {
    "Acknowledgements", "AlarmAttributes",      "AlarmItemContext", "Alarms",  "LogKeywords", "Log",
    "ThreadReferences", "ThreadMessageHistory", "ThreadMessages",   "Threads", "UserCache",
};

std::string old_name(std::string_view table) { return std::string(table) + ".old"; }

// Re-creates every table in the current layout and carries the rows over, in one transaction.
void rebuild(sqlite3pp::database& db) {
    sqlite3pp::transaction tx(db);
    // Threads and their primary messages refer to each other, so no copy order satisfies immediate
    // checks; they are checked once, at the commit.
    db.execute("PRAGMA defer_foreign_keys = ON");
    for (const auto table : rename_order)
        db.execute("ALTER TABLE " + sqlite3pp::quote_identifier(table) + " RENAME TO " +
                   sqlite3pp::quote_identifier(old_name(table)));
    db.execute("DROP INDEX IF EXISTS [LogKeywords_type_index]");
    db.execute("DROP INDEX IF EXISTS [Log_timestamps_index]");
    db.execute("DROP INDEX IF EXISTS [Alarms_timestamps_index]");
    run_sql_step(db, create_list);
    // By column name: older layouts lack the columns added since (the alarm time stamps and severity),
    // which the fill-in below supplies.
    for (const auto table : copy_order) copy_common_columns(db, old_name(table), table);
    db.execute(alarm_fill_in);
    for (const auto table : drop_order) db.execute("DROP TABLE " + sqlite3pp::quote_identifier(old_name(table)));
    tx.commit();
}

}  // namespace

const std::vector<std::string_view>& dataset_updater_project_data_store::create_statements() { return create_list; }

bool dataset_updater_project_data_store::can_update(std::int64_t version) {
    return static_cast<std::uint64_t>(version) < 5;
}

std::int64_t dataset_updater_project_data_store::next_version(std::int64_t version) {
    switch (version) {
        case 0:
            return 4;
        case 1:
            return 2;
        case 2:
            return 4;
        case 3:
            return 4;
        case 4:
            return 5;
        default:
            return -1;
    }
}

std::int64_t dataset_updater_project_data_store::update(std::int64_t version) {
    switch (version) {
        case 0:
            run_sql_step(db(), create_list);
            return 4;
        case 1:
            run_sql_step(db(), {"ALTER TABLE [Alarms] ADD [acknowledgeable] INTEGER NOT NULL DEFAULT (0)"});
            return 2;
        case 2:
            rebuild(db());
            return 4;
        case 3:
            run_sql_step(db(), {
                                   "ALTER TABLE Alarms ADD timestamp_in INTEGER",
                                   "ALTER TABLE Alarms ADD timestamp_out INTEGER",
                                   "ALTER TABLE Alarms ADD timestamp_acknowledged INTEGER",
                                   "ALTER TABLE [Alarms] ADD [severity] TEXT REFERENCES [LogSeverities] ([severity]) "
                                   "ON DELETE RESTRICT ON UPDATE CASCADE",
                                   "CREATE INDEX IF NOT EXISTS [Log_timestamps_index] ON [Log] "
                                   "([timestamp_in] ASC, [timestamp_out] ASC)",
                                   "CREATE INDEX IF NOT EXISTS [Alarms_timestamps_index] ON [Alarms] "
                                   "([timestamp_in] ASC, [timestamp_out] ASC)",
                                   alarm_fill_in,
                               });
            return 4;
        case 4:
            run_sql_step(db(), {
                                   "ALTER TABLE [Log] ADD [trusted] INTEGER NOT NULL DEFAULT (0) "
                                   "CHECK ([trusted] IN (0, 1))",
                                   "UPDATE [Log] SET [trusted] = 1 WHERE [user_id] IS NULL",
                               });
            return 5;
        default:
            return -1;
    }
}

}  // namespace lumo::kivo
