#pragma once

// Versioned datasets: a body of stored data whose layout has a version (a database schema, the built-in
// rules of an access list). Each kind has a `dataset_updater` with one update step per older version;
// the `dataset_upgrader` brings every dataset it holds to its updater's latest version, step by step.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::sqlite3pp {
class database;
}

namespace lumo::kivo {

class dataset_updater {
public:
    virtual ~dataset_updater();
    virtual std::int64_t get_version() = 0;
    virtual void set_version(std::int64_t version) = 0;
    virtual std::int64_t latest_version() = 0;
    virtual bool can_update(std::int64_t version) = 0;
    // The version the step from `version` leads to, or -1 when there is none.
    virtual std::int64_t next_version(std::int64_t version) = 0;
    // Runs the step from `version`; the version reached, or -1 when there is no such step.
    virtual std::int64_t update(std::int64_t version) = 0;
};

class dataset_upgrader {
public:
    explicit dataset_upgrader(std::shared_ptr<spdlog::logger> logger);
    ~dataset_upgrader();
    dataset_upgrader(const dataset_upgrader&) = delete;
    dataset_upgrader& operator=(const dataset_upgrader&) = delete;

    // Replaces an entry of the same name; the new entry goes last.
    void add(std::string name, std::unique_ptr<dataset_updater> updater);
    // Every dataset in turn; true when none failed. A dataset newer than its updater knows is left alone.
    bool run();

    std::vector<std::string_view> names() const;

private:
    bool run_one(const std::string& name, dataset_updater& updater);

    std::shared_ptr<spdlog::logger> logger_;
    std::vector<std::pair<std::string, std::unique_ptr<dataset_updater>>> datasets_;
};

// PRAGMA user_version as a whole (0 when the pragma returns no row).
std::int64_t read_user_version(sqlite3pp::database& db);
void write_user_version(sqlite3pp::database& db, std::int64_t version);

// The dataset version in bits 8 to 63 of PRAGMA user_version; bits 0 to 7 belong to another owner and
// are kept.
std::int64_t read_user_version_high_bits(sqlite3pp::database& db);
void write_user_version_high_bits(sqlite3pp::database& db, std::int64_t version);

// Runs the statements in one transaction: all or nothing. Inside an open transaction of the same
// connection it becomes part of that one.
void run_sql_step(sqlite3pp::database& db, std::initializer_list<std::string_view> statements);
void run_sql_step(sqlite3pp::database& db, const std::vector<std::string_view>& statements);

// Copies every row of `from` into `to`, column by column for the columns both tables have; columns
// that only `to` has take their defaults.
void copy_common_columns(sqlite3pp::database& db, std::string_view from, std::string_view to);

// An updater of an SQLite dataset over a connection it does not own.
class sql_dataset_updater : public dataset_updater {
public:
    enum class version_storage { user_version, user_version_high_bits };

    sql_dataset_updater(sqlite3pp::database& db, version_storage storage) noexcept : db_(&db), storage_(storage) {}

    std::int64_t get_version() override;
    void set_version(std::int64_t version) override;

protected:
    sqlite3pp::database& db() const noexcept { return *db_; }

private:
    sqlite3pp::database* db_;
    version_storage storage_;
};

}  // namespace lumo::kivo
