#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <lumo/kivo/dataset/dataset_updater.hpp>
#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/result.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/user_db_realm/user_db_schema.hpp>

using lumo::sqlite3pp::database;

namespace {

database open(const std::filesystem::path& p) { return database::open(p, database::read_write_flags); }

void exec(database& db, const std::string& sql) { db.execute(sql); }

std::string scalar(database& db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

TEST(UserDbSchema, FreshDatabaseReachesVersionSevenWithItsRules) {
    lumo::test::temp_dir dir;
    auto db = open(dir / "user.sqlite");
    ASSERT_TRUE(lumo::user_db_realm::upgrade_user_db(db));
    EXPECT_EQ(lumo::kivo::read_user_version(db), 7);
    exec(db, "PRAGMA foreign_keys = ON");
    exec(db,
         "INSERT INTO [Users] ([guid], [username], [locale], [password_hash], [security_token], [disabled]) "
         "VALUES ('u1', 'alice', NULL, 'h', 't', NULL)");
    EXPECT_EQ(scalar(db,
                     "SELECT [locale] || '/' || [disabled] || '/' || [invalid_logins] || '/' || "
                     "[network_trust_requirement] FROM [Users]"),
              "en-GB/0/0/untrusted");
    exec(db, "INSERT INTO [Groups] ([guid], [groupname]) VALUES ('g1', 'ops'), ('g2', 'staff')");
    EXPECT_THROW(exec(db, "INSERT INTO [GroupMap] VALUES ('g1', 'g1')"), std::exception) << "a group in itself";
    exec(db, "INSERT INTO [UserMap] VALUES ('g1', 'u1')");
    exec(db, "INSERT INTO [OTP] ([user_guid], [secret]) VALUES ('u1', 's')");
    exec(db, "INSERT INTO [RecoveryKeys] ([user_guid], [recovery_key_hash]) VALUES ('u1', 'k')");
    exec(db, "DELETE FROM [Users] WHERE [guid] = 'u1'");
    EXPECT_EQ(scalar(db,
                     "SELECT (SELECT COUNT(*) FROM [UserMap]) + (SELECT COUNT(*) FROM [OTP]) + "
                     "(SELECT COUNT(*) FROM [RecoveryKeys])"),
              "0");
    // Running again changes nothing; a newer database is left alone.
    EXPECT_TRUE(lumo::user_db_realm::upgrade_user_db(db));
    lumo::kivo::write_user_version(db, 8);
    EXPECT_FALSE(lumo::user_db_realm::upgrade_user_db(db));
}

TEST(UserDbSchema, VersionTwoLosesTheHiddenColumnAndGainsTheNewOnes) {
    lumo::test::temp_dir dir;
    auto db = open(dir / "user.sqlite");
    lumo::user_db_realm::dataset_updater_auth_user_db updater(db);
    ASSERT_EQ(updater.update(0), 3);
    // An older layout: version 2 with the column that step 2 drops.
    exec(db, "ALTER TABLE [Users] ADD COLUMN [hidden] BOOLEAN");
    exec(db, "INSERT INTO [Users] ([guid], [username], [password_hash], [security_token]) VALUES ('u', 'x', 'h', 't')");
    lumo::kivo::write_user_version(db, 2);
    ASSERT_TRUE(lumo::user_db_realm::upgrade_user_db(db));
    EXPECT_EQ(lumo::kivo::read_user_version(db), 7);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('Users') WHERE name = 'hidden'"), "0");
    EXPECT_EQ(scalar(db, "SELECT name FROM pragma_table_info('Users') ORDER BY cid DESC LIMIT 1"),
              "network_trust_requirement");
    EXPECT_EQ(scalar(db, "SELECT [username] FROM [Users]"), "x");
    EXPECT_EQ(updater.next_version(0), 3);
    EXPECT_EQ(updater.next_version(6), 7);
    EXPECT_EQ(updater.next_version(7), -1);
}
