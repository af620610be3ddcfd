#include <lumo/user_db_realm/user_db_schema.hpp>

#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/result.hpp>

namespace lumo::user_db_realm {

namespace {

constexpr std::string_view create_users = R"(CREATE TABLE [Users] (
    [guid]                 TEXT (36) PRIMARY KEY NOT NULL,
    [username]             TEXT      UNIQUE NOT NULL,
    [locale]               TEXT      NOT NULL ON CONFLICT REPLACE DEFAULT ('en-GB'),
    [first_name]           TEXT,
    [middle_name]          TEXT,
    [last_name]            TEXT,
    [password_hash]        TEXT      NOT NULL,
    [password_timestamp]   INTEGER   DEFAULT (strftime('%s')),
    [password_valid_for]   INTEGER,
    [security_token]       TEXT      NOT NULL,
    [disabled]             BOOLEAN   CHECK ([disabled] IN (0, 1)) DEFAULT (0) NOT NULL ON CONFLICT REPLACE,
    [auto_logout_duration] INTEGER   CHECK ([auto_logout_duration] IS NULL OR [auto_logout_duration] >= 0),
    [description]          TEXT))";

constexpr std::string_view create_groups = R"(CREATE TABLE [Groups] (
    [guid]        TEXT (36) PRIMARY KEY NOT NULL,
    [groupname]   TEXT      NOT NULL UNIQUE,
    [description] TEXT))";

constexpr std::string_view create_roles = R"(CREATE TABLE [Roles] (
    [group_guid]  TEXT (36) NOT NULL REFERENCES [Groups] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    [role]        TEXT      NOT NULL,
    [access_mask] INTEGER   NOT NULL,
    [negative]    BOOLEAN   NOT NULL CHECK ([negative] IN (0, 1)) DEFAULT (0),
    [description] TEXT,
    PRIMARY KEY ([group_guid], [role], [negative])))";

constexpr std::string_view create_user_map = R"(CREATE TABLE [UserMap] (
    [parent_group] TEXT (36) NOT NULL REFERENCES [Groups] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    [member]       TEXT (36) NOT NULL REFERENCES [Users] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    PRIMARY KEY ([parent_group], [member])))";

constexpr std::string_view create_group_map = R"(CREATE TABLE [GroupMap] (
    [parent_group] TEXT (36) NOT NULL REFERENCES [Groups] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    [member]       TEXT (36) NOT NULL REFERENCES [Groups] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE
                   CHECK ([parent_group] <> [member]),
    PRIMARY KEY ([parent_group], [member])))";

constexpr std::string_view create_otp = R"(CREATE TABLE [OTP] (
    [otp_id]                INTEGER   PRIMARY KEY AUTOINCREMENT NOT NULL,
    [user_guid]             TEXT (36) NOT NULL REFERENCES [Users] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    [type]                  TEXT      NOT NULL DEFAULT ('totp') CHECK ([type] IN ('totp', 'hotp')),
    [state]                 TEXT      NOT NULL DEFAULT ('inactive') CHECK ([state] IN ('active', 'inactive')),
    [secret]                TEXT      NOT NULL,
    [code_length]           INTEGER   NOT NULL DEFAULT (6),
    [hmac_algorithm]        TEXT      NOT NULL DEFAULT ('SHA1')
                            CHECK ([hmac_algorithm] IN ('SHA1', 'SHA224', 'SHA256', 'SHA384', 'SHA512')),
    [totp_time_step_period] INTEGER   NOT NULL DEFAULT (30),
    [totp_time_step_window] INTEGER   NOT NULL DEFAULT (1),
    [totp_last_time_step]   INTEGER,
    [totp_time_step_drift]  INTEGER   NOT NULL DEFAULT (0),
    [hotp_lookahead]        INTEGER   NOT NULL DEFAULT (200),
    [hotp_counter]          INTEGER   NOT NULL DEFAULT (2147483647 + random() % 2147483648)))";

constexpr std::string_view create_recovery_keys = R"(CREATE TABLE [RecoveryKeys] (
    [recovery_key_id]   INTEGER   PRIMARY KEY AUTOINCREMENT NOT NULL,
    [user_guid]         TEXT (36) NOT NULL REFERENCES [Users] ([guid]) ON DELETE CASCADE ON UPDATE CASCADE,
    [recovery_key_hash] TEXT      NOT NULL))";

}  // namespace

std::int64_t dataset_updater_auth_user_db::get_version() { return kivo::read_user_version(*db_); }

void dataset_updater_auth_user_db::set_version(std::int64_t version) { kivo::write_user_version(*db_, version); }

std::int64_t dataset_updater_auth_user_db::next_version(std::int64_t version) {
    if (version >= 0 && version <= 2) return 3;
    if (version >= 3 && version <= 6) return version + 1;
    return -1;
}

std::int64_t dataset_updater_auth_user_db::update(std::int64_t version) {
    const std::int64_t next = next_version(version);
    if (next < 0) return -1;
    // The step and its version stamp commit together.
    sqlite3pp::transaction tx(*db_);
    {
        switch (version) {
            case 0:
                kivo::run_sql_step(*db_,
                                   {create_users, create_groups, create_roles, create_user_map, create_group_map});
                break;
            case 1:
                kivo::run_sql_step(
                    *db_,
                    {"ALTER TABLE [Users] RENAME TO [Users.old]",
                     "ALTER TABLE [Groups] RENAME TO [Groups.old]",
                     "ALTER TABLE [Roles] RENAME TO [Roles.old]",
                     "ALTER TABLE [UserMap] RENAME TO [UserMap.old]",
                     "ALTER TABLE [GroupMap] RENAME TO [GroupMap.old]",
                     create_users,
                     create_groups,
                     create_roles,
                     create_user_map,
                     create_group_map,
                     "INSERT INTO [Users] ([guid], [username], [locale], [first_name], [middle_name], [last_name], "
                     "[password_hash], [password_timestamp], [password_valid_for], [security_token], [disabled], "
                     "[auto_logout_duration], [description]) SELECT [guid], [username], [locale], [first_name], "
                     "[middle_name], [last_name], [password_hash], [password_timestamp], [password_valid_for], "
                     "[security_token], [disabled], [auto_logout_duration], [description] FROM [Users.old]",
                     "INSERT INTO [Groups] SELECT * FROM [Groups.old]",
                     "INSERT INTO [Roles] SELECT * FROM [Roles.old]",
                     "INSERT INTO [UserMap] SELECT * FROM [UserMap.old]",
                     "INSERT INTO [GroupMap] SELECT * FROM [GroupMap.old]",
                     "DROP TABLE [GroupMap.old]",
                     "DROP TABLE [UserMap.old]",
                     "DROP TABLE [Roles.old]",
                     "DROP TABLE [Groups.old]",
                     "DROP TABLE [Users.old]"});
                break;
            case 2:
                kivo::run_sql_step(*db_, {"ALTER TABLE [Users] DROP COLUMN [hidden]"});
                break;
            case 3:
                kivo::run_sql_step(
                    *db_, {"ALTER TABLE [Users] ADD COLUMN [invalid_logins]     INTEGER   NOT NULL   DEFAULT (0)",
                           "ALTER TABLE [Users] ADD COLUMN [last_login_attempt] INTEGER"});
                break;
            case 4:
                kivo::run_sql_step(*db_, {create_otp});
                break;
            case 5:
                kivo::run_sql_step(*db_, {"ALTER TABLE [Users] ADD COLUMN [network_trust_requirement]   TEXT   NOT "
                                          "NULL   DEFAULT ('untrusted')"});
                break;
            case 6:
                kivo::run_sql_step(*db_, {create_recovery_keys});
                break;
            default:
                break;
        }
        set_version(next);
    }
    tx.commit();
    return next;
}

bool upgrade_user_db(sqlite3pp::database& db) {
    dataset_updater_auth_user_db updater(db);
    std::int64_t version = updater.get_version();
    if (version > user_db_latest_version) return false;
    while (updater.can_update(version)) version = updater.update(version);
    return true;
}

}  // namespace lumo::user_db_realm
