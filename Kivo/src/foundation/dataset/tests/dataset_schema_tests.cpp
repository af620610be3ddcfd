#include <lumo/kivo/dataset/schemas.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <lumo/test/temp_dir.hpp>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace sq = lumo::sqlite3pp;
using namespace lumo::kivo;

class DatasetSchema : public ::testing::Test {
public:
    void SetUp() override {
        tmp_.emplace("kivo_dataset_");
        dir_ = tmp_->path();
    }
    void TearDown() override { tmp_.reset(); }

    sq::database open(const std::string& name) {
        return sq::database::open(dir_ / (name + ".sqlite"), sq::database::read_write_flags);
    }

    template <class Updater>
    bool upgrade(sq::database& db, const std::string& name) {
        dataset_upgrader upgrader(
            std::make_shared<spdlog::logger>("dataset", std::make_shared<spdlog::sinks::null_sink_mt>()));
        upgrader.add(name, std::make_unique<Updater>(db));
        return upgrader.run();
    }

    static void exec(sq::database& db, std::initializer_list<std::string_view> statements) {
        for (const auto sql : statements) db.execute(sql);
    }

    static sq::value scalar(sq::database& db, const std::string& sql) {
        auto rows = db.execute(sql);
        auto it = rows.begin();
        if (it == rows.end()) return {};
        return sq::value(it->at(std::size_t{0}));
    }

    static std::int64_t count(sq::database& db, const std::string& table) {
        return scalar(db, "SELECT COUNT(*) FROM [" + table + "]").as_int64();
    }

    static std::vector<std::string> columns(sq::database& db, const std::string& table) {
        std::vector<std::string> out;
        auto rows = db.execute("SELECT [name] FROM pragma_table_info('" + table + "') ORDER BY [cid]");
        for (const auto& row : rows) out.push_back(row.at(std::size_t{0}).as_string());
        return out;
    }

    static std::int64_t foreign_key_faults(sq::database& db) {
        std::int64_t n = 0;
        auto rows = db.execute("PRAGMA foreign_key_check");
        for (const auto& row : rows) {
            (void)row;
            ++n;
        }
        return n;
    }

    std::optional<lumo::test::temp_dir> tmp_;
    std::filesystem::path dir_;
};

TEST_F(DatasetSchema, FreshFilesEndAtTheirLatestVersion) {
    struct {
        const char* name;
        std::function<bool(DatasetSchema*, sq::database&)> run;
        std::int64_t user_version;
        std::vector<std::string> tables;
    } cases[] = {
        {"hmi-data",
         [](DatasetSchema* t, sq::database& db) {
             return t->upgrade<dataset_updater_project_data_store>(db, "hmi-data");
         },
         1280,
         {"AlarmAttributes", "AlarmItemContext", "Alarms", "Acknowledgements", "Log", "LogKeywords", "LogSeverities",
          "ThreadMessageHistory", "ThreadMessages", "ThreadReferences", "Threads", "UserCache"}},
        {"recorder",
         [](DatasetSchema* t, sq::database& db) { return t->upgrade<dataset_updater_data_recorder>(db, "recorder"); },
         512,
         {"_RecorderActivityLog", "_RecorderData", "_RecorderItems"}},
        {"recipes",
         [](DatasetSchema* t, sq::database& db) { return t->upgrade<dataset_updater_recipe_storage>(db, "recipes"); },
         1,
         {"RecipeMetadata", "RecipeTemplateItems", "RecipeTemplateMetadata", "RecipeTemplates", "RecipeVersionValues",
          "RecipeVersions", "Recipes"}},
        {"simulation.persist",
         [](DatasetSchema* t, sq::database& db) {
             return t->upgrade<dataset_updater_simulation_storage>(db, "simulation.persist");
         },
         1,
         {"PersistentValues"}},
        {"userdata",
         [](DatasetSchema* t, sq::database& db) {
             return t->upgrade<dataset_updater_userdata_storage>(db, "userdata");
         },
         2,
         {"GroupData", "RealmGroups", "RealmUsers", "UserData"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = open(c.name);
        ASSERT_TRUE(c.run(this, db));
        EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), c.user_version);
        for (const auto& table : c.tables) EXPECT_FALSE(columns(db, table).empty()) << table;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'")
                      .as_int64(),
                  static_cast<std::int64_t>(c.tables.size()));
        // A second run finds nothing to do.
        EXPECT_TRUE(c.run(this, db));
    }
}

// --- project data store ------------------------------------------------------------------------------

// The layouts of older project data stores: up to version 3 the alarms had neither their own time stamps
// nor a severity, and before version 2 they could not be acknowledgeable.
std::vector<std::string> hmi_layout(std::int64_t version) {
    std::vector<std::string> out;
    for (const auto sql : dataset_updater_project_data_store::create_statements()) {
        std::string s(sql);
        if (version < 4) {
            if (s.find("INDEX [Log_timestamps_index]") != std::string::npos ||
                s.find("INDEX [Alarms_timestamps_index]") != std::string::npos)
                continue;
            if (s.rfind("CREATE TABLE [Alarms]", 0) == 0) {
                s = "CREATE TABLE [Alarms] ("
                    "[record_id] TEXT PRIMARY KEY NOT NULL REFERENCES [Log] ([record_id]) ON DELETE CASCADE ON UPDATE "
                    "CASCADE, "
                    "[alarm_index] INTEGER NOT NULL, [alarm_group] INTEGER NOT NULL DEFAULT (0), [real_id] INTEGER "
                    "UNIQUE, "
                    "[historic] INTEGER NOT NULL DEFAULT (1)";
                if (version >= 2) s += ", [acknowledgeable] INTEGER NOT NULL DEFAULT (0)";
                s += ")";
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Users, log records with an acknowledgement and alarm details, and a thread whose primary message has
// a reply and an edit history.
void fill_hmi_rows(sq::database& db, std::int64_t version) {
    db.execute("INSERT INTO [UserCache] VALUES ('u1', 'realm', 'alice'), ('u2', 'realm', 'bob')");
    db.execute(
        "INSERT INTO [Log] VALUES ('r1', 100, 200, 'alarm', 'alarm', 'sub', 'realm', 'u1', '10.0.0.1', x'00'), "
        "('r2', 300, NULL, 'warning', 'log', 'sub', NULL, NULL, NULL, NULL)");
    db.execute("INSERT INTO [LogKeywords] VALUES ('alarm', 'sub', 'kw')");
    db.execute("INSERT INTO [Acknowledgements] VALUES ('r1', 250, 'realm', 'u2', '10.0.0.2', NULL)");
    if (version >= 4)
        db.execute(
            "INSERT INTO [Alarms] VALUES ('r1', 3, 1, 42, 1, 1, 100, 200, 250, 'alarm'), "
            "('r2', 4, 0, NULL, 0, 0, 300, NULL, NULL, 'warning')");
    else if (version >= 2)
        db.execute("INSERT INTO [Alarms] VALUES ('r1', 3, 1, 42, 1, 1), ('r2', 4, 0, NULL, 0, 0)");
    else
        db.execute("INSERT INTO [Alarms] VALUES ('r1', 3, 1, 42, 1), ('r2', 4, 0, NULL, 0)");
    db.execute("INSERT INTO [AlarmAttributes] VALUES ('r1', 'area', 'north')");
    db.execute("INSERT INTO [AlarmItemContext] VALUES ('r1', 'temp', 21.5)");
    db.execute("INSERT INTO [Threads] VALUES ('t1', 10, 'realm', 'u1', NULL, NULL, NULL, NULL)");
    db.execute(
        "INSERT INTO [ThreadMessages] VALUES ('m1', 't1', 11, 'realm', 'u1', NULL, 'title', 'hello', "
        "NULL, NULL, NULL, NULL, NULL, NULL), "
        "('m2', 't1', 12, 'realm', 'u2', 'm1', NULL, 'reply, edited', 13, 'realm', 'u2', NULL, NULL, NULL)");
    db.execute("UPDATE [Threads] SET [primary_message_id] = 'm1' WHERE [thread_id] = 't1'");
    db.execute(
        "INSERT INTO [ThreadMessageHistory] VALUES ('h1', 'm2', 't1', 12, 'realm', 'u2', 'm1', NULL, 'reply', "
        "NULL, NULL, NULL)");
    db.execute("INSERT INTO [ThreadReferences] VALUES ('t1', 'alarm', 100, 'r1')");
}

TEST_F(DatasetSchema, ProjectDataStoreStepsFromEveryVersionKeepingItsRows) {
    const auto fresh_columns = [&] {
        auto db = open("fresh");
        EXPECT_TRUE(upgrade<dataset_updater_project_data_store>(db, "hmi-data"));
        EXPECT_EQ(scalar(db, "SELECT group_concat([severity]) FROM (SELECT * FROM [LogSeverities] ORDER BY [order])")
                      .as_string(),
                  "info,warning,alarm");
        std::map<std::string, std::vector<std::string>> out;
        for (const char* t : {"Alarms", "Log", "Threads", "ThreadMessages", "ThreadMessageHistory", "UserCache"})
            out[t] = columns(db, t);
        return out;
    }();

    for (std::int64_t version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        auto db = open("hmi" + std::to_string(version));
        {
            sq::transaction tx(db);
            for (const auto& sql : hmi_layout(version)) db.execute(sql);
            fill_hmi_rows(db, version);
            tx.commit();
        }
        // The low byte of the pragma belongs to someone else and survives.
        db.execute("PRAGMA user_version(" + std::to_string(version * 256 + 7) + ")");
        ASSERT_TRUE(upgrade<dataset_updater_project_data_store>(db, "hmi-data"));

        EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), 5 * 256 + 7);
        for (const auto& [table, cols] : fresh_columns) EXPECT_EQ(columns(db, table), cols) << table;
        EXPECT_EQ(foreign_key_faults(db), 0);
        for (const auto& [table, rows] : std::map<std::string, std::int64_t>{{"UserCache", 2},
                                                                             {"Log", 2},
                                                                             {"LogKeywords", 1},
                                                                             {"Acknowledgements", 1},
                                                                             {"Alarms", 2},
                                                                             {"AlarmAttributes", 1},
                                                                             {"AlarmItemContext", 1},
                                                                             {"Threads", 1},
                                                                             {"ThreadMessages", 2},
                                                                             {"ThreadMessageHistory", 1},
                                                                             {"ThreadReferences", 1},
                                                                             {"LogSeverities", 3}})
            EXPECT_EQ(count(db, table), rows) << table;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%.old'").as_int64(), 0);
        EXPECT_EQ(scalar(db, "SELECT [primary_message_id] FROM [Threads]").as_string(), "m1");
        EXPECT_EQ(scalar(db, "SELECT [reply_to] FROM [ThreadMessageHistory]").as_string(), "m1");
        EXPECT_EQ(scalar(db,
                         "SELECT [timestamp_in] || '/' || [timestamp_out] || '/' || [timestamp_acknowledged] || '/' || "
                         "[severity] || '/' || [acknowledgeable] FROM [Alarms] WHERE [record_id] = 'r1'")
                      .as_string(),
                  version == 1 ? "100/200/250/alarm/0" : "100/200/250/alarm/1");
        EXPECT_EQ(scalar(db,
                         "SELECT [severity] || '/' || ([timestamp_acknowledged] IS NULL) || '/' || "
                         "([timestamp_out] IS NULL) FROM [Alarms] WHERE [record_id] = 'r2'")
                      .as_string(),
                  "warning/1/1");
        EXPECT_EQ(scalar(db,
                         "SELECT group_concat([record_id] || '=' || [trusted]) FROM "
                         "(SELECT * FROM [Log] ORDER BY [record_id])")
                      .as_string(),
                  "r1=0,r2=1");
        EXPECT_EQ(scalar(db, "SELECT [value] FROM [AlarmItemContext]").as_double(), 21.5);
        // The cascades of the new layout hold: deleting the log record takes the alarm and its details along.
        db.execute("DELETE FROM [Log] WHERE [record_id] = 'r1'");
        EXPECT_EQ(count(db, "Alarms") + count(db, "AlarmAttributes") + count(db, "Acknowledgements"), 1);
    }
}

TEST_F(DatasetSchema, AFailingStepRollsBackAndKeepsTheStoredVersion) {
    auto db = open("hmi3");
    for (const auto& sql : hmi_layout(3)) db.execute(sql);
    // A column the step adds is already there: the step fails half way.
    db.execute("ALTER TABLE [Alarms] ADD [timestamp_out] INTEGER");
    db.execute("PRAGMA user_version(" + std::to_string(3 * 256) + ")");
    EXPECT_THROW(upgrade<dataset_updater_project_data_store>(db, "hmi-data"), sq::statement_error);
    EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), 3 * 256);
    const auto cols = columns(db, "Alarms");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "timestamp_in"), 0);
}

// --- recorder, simulation, user data -------------------------------------------------------------------

TEST_F(DatasetSchema, RecorderFileWithoutVersionKeepsItsValues) {
    auto db = open("recorder");
    exec(db,
         {"CREATE TABLE [_RecorderActivityLog] ([recorder_activity_log_id] INTEGER PRIMARY KEY AUTOINCREMENT "
          "NOT NULL, [start] INTEGER NOT NULL, [last] INTEGER NOT NULL)",
          "CREATE TABLE [_RecorderItems] ([recorder_item_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
          "[item_alias] TEXT NOT NULL, [property] TEXT NOT NULL DEFAULT ('value'), UNIQUE ([item_alias], [property]))",
          "CREATE TABLE [_RecorderData] ([timestamp] INTEGER NOT NULL, [recorder_item_id] INTEGER NOT NULL "
          "REFERENCES [_RecorderItems] ([recorder_item_id]), [value], PRIMARY KEY ([recorder_item_id], [timestamp])) "
          "WITHOUT ROWID",
          "INSERT INTO [_RecorderItems] ([item_alias]) VALUES ('temp')",
          "INSERT INTO [_RecorderData] VALUES (1000, 1, 20.5), (2000, 1, NULL)", "PRAGMA user_version(5)"});
    ASSERT_TRUE(upgrade<dataset_updater_data_recorder>(db, "recorder"));
    EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), 2 * 256 + 5);
    EXPECT_EQ(scalar(db,
                     "SELECT group_concat([timestamp] || ':' || ifnull([source_timestamp], 'null')) FROM "
                     "(SELECT * FROM [_RecorderData] ORDER BY [timestamp])")
                  .as_string(),
              "1000:1000,2000:null");
}

TEST_F(DatasetSchema, RecorderStepKeepsTheLowByte) {
    auto db = open("recorder261");
    dataset_updater_data_recorder updater(db);
    updater.update(0);
    db.execute("PRAGMA user_version(261)");
    EXPECT_EQ(updater.get_version(), 1);
    ASSERT_TRUE(upgrade<dataset_updater_data_recorder>(db, "recorder"));
    EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), 517);
}

TEST_F(DatasetSchema, PersistentValuesAreUniquePerNamespace) {
    auto db = open("sim");
    ASSERT_TRUE(upgrade<dataset_updater_simulation_storage>(db, "simulation.persist"));
    exec(db,
         {"INSERT INTO [PersistentValues] VALUES ('v', NULL, 1)", "INSERT INTO [PersistentValues] VALUES ('v', 'a', 2)",
          "INSERT INTO [PersistentValues] VALUES ('v', 'b', 3)"});
    EXPECT_THROW(db.execute("INSERT INTO [PersistentValues] VALUES ('v', NULL, 4)"), sq::statement_error);
    EXPECT_THROW(db.execute("INSERT INTO [PersistentValues] VALUES ('v', 'a', 5)"), sq::statement_error);
    EXPECT_EQ(count(db, "PersistentValues"), 3);
}

TEST_F(DatasetSchema, UserDataVersionOneKeepsItsRows) {
    auto db = open("userdata");
    exec(db,
         {"CREATE TABLE [RealmUsers] ([realm] TEXT NOT NULL, [guid] TEXT (36) NOT NULL UNIQUE, PRIMARY KEY ([realm], "
          "[guid]))",
          "CREATE TABLE [RealmGroups] ([realm] TEXT NOT NULL, [guid] TEXT (36) UNIQUE NOT NULL, PRIMARY KEY ([realm], "
          "[guid]))",
          "CREATE TABLE [UserData] ([guid] TEXT (36) NOT NULL REFERENCES [RealmUsers] ([guid]) ON DELETE CASCADE, "
          "[key] TEXT NOT NULL, [value], PRIMARY KEY ([guid], [key]))",
          "CREATE TABLE [GroupData] ([guid] TEXT (36) NOT NULL REFERENCES [RealmGroups] ([guid]) ON DELETE CASCADE, "
          "[key] TEXT NOT NULL, [value], PRIMARY KEY ([guid], [key]))",
          "INSERT INTO [RealmUsers] VALUES ('r', 'user-1'), ('r', 'user-2')",
          "INSERT INTO [RealmGroups] VALUES ('r', 'group-1')",
          "INSERT INTO [UserData] VALUES ('user-1', 'theme', 'dark'), ('user-2', 'lang', 'de')",
          "INSERT INTO [GroupData] VALUES ('group-1', 'start', 'page1')", "PRAGMA user_version(1)"});
    ASSERT_TRUE(upgrade<dataset_updater_userdata_storage>(db, "userdata"));
    EXPECT_EQ(scalar(db, "PRAGMA user_version").as_int64(), 2);
    EXPECT_EQ(count(db, "RealmUsers"), 2);
    EXPECT_EQ(count(db, "UserData"), 2);
    EXPECT_EQ(scalar(db, "SELECT [value] || '/' || [priority] FROM [GroupData]").as_string(), "page1/0");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%.old'").as_int64(), 0);
    EXPECT_EQ(foreign_key_faults(db), 0);
    db.execute("DELETE FROM [RealmUsers] WHERE [guid] = 'user-1'");
    EXPECT_EQ(count(db, "UserData"), 1);
}

}  // namespace
