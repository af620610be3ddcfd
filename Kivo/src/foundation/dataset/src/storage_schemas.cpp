#include <lumo/kivo/dataset/schemas.hpp>

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <string>

namespace lumo::kivo {

namespace {

bool below(std::int64_t version, std::uint64_t limit) { return static_cast<std::uint64_t>(version) < limit; }

// --- data recorder ---------------------------------------------------------------------------------

// IF NOT EXISTS: files of releases that kept no version already hold these tables, with their rows.
const std::vector<std::string_view> recorder_create = {
    "CREATE TABLE IF NOT EXISTS [_RecorderActivityLog] ("
    "[recorder_activity_log_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "[start] INTEGER NOT NULL, [last] INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS [_RecorderItems] ("
    "[recorder_item_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, [item_alias] TEXT NOT NULL, "
    "[property] TEXT NOT NULL DEFAULT ('value'), UNIQUE ([item_alias], [property]))",

    "CREATE TABLE IF NOT EXISTS [_RecorderData] ([timestamp] INTEGER NOT NULL, "
    "[recorder_item_id] INTEGER NOT NULL REFERENCES [_RecorderItems] ([recorder_item_id]) "
    "ON DELETE CASCADE ON UPDATE CASCADE, "
    "[value], PRIMARY KEY ([recorder_item_id], [timestamp])) WITHOUT ROWID",
};

// --- recipes ---------------------------------------------------------------------------------------

const std::vector<std::string_view> recipe_create = {
    "CREATE TABLE [RecipeTemplates] ([recipe_template_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "[template_name] TEXT UNIQUE NOT NULL, [description] TEXT)",

    "CREATE TABLE [RecipeTemplateItems] ("
    "[recipe_template_id] INTEGER NOT NULL REFERENCES [RecipeTemplates] ([recipe_template_id]) "
    "ON DELETE CASCADE ON UPDATE CASCADE, "
    "[item_alias] TEXT NOT NULL, [rank] INTEGER NOT NULL DEFAULT(0), "
    "PRIMARY KEY ([recipe_template_id], [item_alias]))",

    "CREATE TABLE [RecipeTemplateMetadata] ("
    "[recipe_template_id] INTEGER NOT NULL REFERENCES [RecipeTemplates] ([recipe_template_id]) "
    "ON DELETE CASCADE ON UPDATE CASCADE, "
    "[key] TEXT NOT NULL, [value_type] INTEGER NOT NULL CHECK ([value_type] >= 0), [default_value], "
    "[label] TEXT, PRIMARY KEY ([recipe_template_id], [key]))",

    "CREATE TABLE [Recipes] ([recipe_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "[recipe_template_id] INTEGER NOT NULL REFERENCES [RecipeTemplates] ([recipe_template_id]) "
    "ON DELETE CASCADE ON UPDATE CASCADE, "
    "[recipe_name] TEXT UNIQUE NOT NULL)",

    "CREATE TABLE [RecipeMetadata] ("
    "[recipe_id] INTEGER NOT NULL REFERENCES [Recipes] ([recipe_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[key] STRING NOT NULL, [value], PRIMARY KEY ([recipe_id], [key]))",

    "CREATE TABLE [RecipeVersions] ([recipe_version_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "[recipe_id] INTEGER NOT NULL REFERENCES [Recipes] ([recipe_id]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[version] INTEGER NOT NULL CHECK ([version] >= 0), [created_by] TEXT, "
    "[created_timestamp] DATETIME NOT NULL DEFAULT (strftime('%s', 'now')), [modified_by] TEXT, "
    "[modified_timestamp] DATETIME NOT NULL DEFAULT (strftime('%s', 'now')), [comment] TEXT, "
    "UNIQUE ([recipe_id], [version]))",

    "CREATE TABLE [RecipeVersionValues] ("
    "[recipe_version_id] INTEGER NOT NULL REFERENCES [RecipeVersions] ([recipe_version_id]) "
    "ON DELETE CASCADE ON UPDATE CASCADE, "
    "[item_alias] TEXT NOT NULL, [recorded_value], [modified_by] TEXT, "
    "[modified_timestamp] DATETIME NOT NULL DEFAULT (strftime('%s', 'now')), "
    "PRIMARY KEY ([recipe_version_id], [item_alias]))",
};

// --- simulation ------------------------------------------------------------------------------------

const std::vector<std::string_view> simulation_create = {
    "CREATE TABLE [PersistentValues] ([name] NOT NULL, [namespace], [value])",
    "CREATE UNIQUE INDEX [PersistentValues_no_ns] ON [PersistentValues] ([name]) WHERE namespace IS NULL",
    "CREATE UNIQUE INDEX [PersistentValues_ns] ON [PersistentValues] ([name], [namespace]) "
    "WHERE namespace IS NOT NULL",
};

// --- user data -------------------------------------------------------------------------------------

const std::vector<std::string_view> userdata_create = {
    "CREATE TABLE [RealmUsers] ([realm] TEXT NOT NULL, [guid] TEXT (36) NOT NULL UNIQUE, "
    "PRIMARY KEY ([realm], [guid]))",

    "CREATE TABLE [RealmGroups] ([realm] TEXT NOT NULL, [guid] TEXT (36) UNIQUE NOT NULL, "
    "PRIMARY KEY ([realm], [guid]))",

    "CREATE TABLE [UserData] ("
    "[guid] TEXT (36) NOT NULL REFERENCES [RealmUsers] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[key] TEXT NOT NULL, [value], PRIMARY KEY ([guid], [key]))",

    "CREATE TABLE [GroupData] ("
    "[guid] TEXT (36) NOT NULL REFERENCES [RealmGroups] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE, "
    "[key] TEXT NOT NULL, [value], [priority] INTEGER NOT NULL DEFAULT (0), PRIMARY KEY ([guid], [key]))",
};

constexpr std::string_view userdata_tables[] = {"RealmUsers", "RealmGroups", "UserData", "GroupData"};

void rebuild_userdata(sqlite3pp::database& db) {
    sqlite3pp::transaction tx(db);
    db.execute("PRAGMA defer_foreign_keys = ON");
    for (const auto table : userdata_tables)
        db.execute("ALTER TABLE " + sqlite3pp::quote_identifier(table) + " RENAME TO " +
                   sqlite3pp::quote_identifier(std::string(table) + ".old"));
    run_sql_step(db, userdata_create);
    // By column name, so an older table without a newer column (the group priority) still comes over.
    for (const auto table : userdata_tables) copy_common_columns(db, std::string(table) + ".old", table);
    for (auto it = std::rbegin(userdata_tables); it != std::rend(userdata_tables); ++it)
        db.execute("DROP TABLE " + sqlite3pp::quote_identifier(std::string(*it) + ".old"));
    tx.commit();
}

}  // namespace

bool dataset_updater_data_recorder::can_update(std::int64_t version) { return below(version, 2); }

std::int64_t dataset_updater_data_recorder::next_version(std::int64_t version) {
    return below(version, 2) ? version + 1 : -1;
}

std::int64_t dataset_updater_data_recorder::update(std::int64_t version) {
    switch (version) {
        case 0:
            run_sql_step(db(), recorder_create);
            return 1;
        case 1:
            run_sql_step(db(),
                         {
                             "ALTER TABLE [_RecorderData] ADD [source_timestamp] INTEGER",
                             "UPDATE [_RecorderData] SET [source_timestamp] = [timestamp] WHERE value IS NOT NULL",
                         });
            return 2;
        default:
            return -1;
    }
}

std::int64_t sql_single_layout_updater::update(std::int64_t version) {
    if (version != 0) return -1;
    run_sql_step(db(), *create_);
    return 1;
}

dataset_updater_recipe_storage::dataset_updater_recipe_storage(sqlite3pp::database& db)
    : sql_single_layout_updater(db, recipe_create) {}

dataset_updater_simulation_storage::dataset_updater_simulation_storage(sqlite3pp::database& db)
    : sql_single_layout_updater(db, simulation_create) {}

const std::vector<std::string_view>& dataset_updater_userdata_storage::create_statements() { return userdata_create; }

bool dataset_updater_userdata_storage::can_update(std::int64_t version) { return below(version, 2); }

std::int64_t dataset_updater_userdata_storage::next_version(std::int64_t version) { return below(version, 2) ? 2 : -1; }

std::int64_t dataset_updater_userdata_storage::update(std::int64_t version) {
    switch (version) {
        case 0:
            run_sql_step(db(), userdata_create);
            return 2;
        case 1:
            rebuild_userdata(db());
            return 2;
        default:
            return -1;
    }
}

}  // namespace lumo::kivo
