#pragma once

// The user database of the user-database realm ("user.sqlite"): users, groups, roles, memberships, one-time
// password generators and recovery keys, versioned in PRAGMA user_version (latest 7). The realm creates and
// upgrades its database with it; the legacy migration converts older user tables with the same updater.

#include <cstdint>
#include <string_view>

#include <lumo/kivo/dataset/dataset_updater.hpp>

namespace lumo::sqlite3pp {
class database;
}

namespace lumo::user_db_realm {

inline constexpr std::int64_t user_db_latest_version = 7;

class dataset_updater_impl {
public:
    virtual ~dataset_updater_impl() = default;
    virtual std::string_view name() const = 0;
    virtual std::int64_t get_version() = 0;
    virtual void set_version(std::int64_t version) = 0;
    virtual std::int64_t latest_version() = 0;
    virtual bool can_update(std::int64_t version) = 0;
    virtual std::int64_t next_version(std::int64_t version) = 0;
    virtual std::int64_t update(std::int64_t version) = 0;
};

// Over a connection it does not own. Each step runs in one transaction and stores the version it reached.
class dataset_updater_auth_user_db final : public dataset_updater_impl, public kivo::dataset_updater {
public:
    explicit dataset_updater_auth_user_db(sqlite3pp::database& db) noexcept : db_(&db) {}

    std::string_view name() const override { return "userdb"; }
    std::int64_t get_version() override;
    void set_version(std::int64_t version) override;
    std::int64_t latest_version() override { return user_db_latest_version; }
    bool can_update(std::int64_t version) override { return version < user_db_latest_version; }
    std::int64_t next_version(std::int64_t version) override;
    std::int64_t update(std::int64_t version) override;

private:
    sqlite3pp::database* db_;
};

// Brings the database to the latest version, step by step; throws the database error of a failed step (which
// is rolled back). A database newer than this code is left alone and reported as false.
bool upgrade_user_db(sqlite3pp::database& db);

}  // namespace lumo::user_db_realm
