#pragma once

// The SQLite datasets of the server and their updaters:
//   "hmi-data"           project data store (users cache, discussion threads, log, alarm history), latest 5
//   "recorder"           one data recorder's values, latest 2
//   "recipes"            a project's recipes, latest 1
//   "simulation.persist" persistent values of the simulation source, latest 1
//   "userdata"           per-user and per-group key/value store, latest 2

#include <lumo/kivo/dataset/dataset_updater.hpp>

#include <string_view>
#include <vector>

namespace lumo::kivo {

class dataset_updater_project_data_store : public sql_dataset_updater {
public:
    explicit dataset_updater_project_data_store(sqlite3pp::database& db)
        : sql_dataset_updater(db, version_storage::user_version_high_bits) {}

    std::int64_t latest_version() override { return 5; }
    bool can_update(std::int64_t version) override;
    std::int64_t next_version(std::int64_t version) override;
    std::int64_t update(std::int64_t version) override;

    // The statements that create the version 4 layout in an empty database.
    static const std::vector<std::string_view>& create_statements();
};

class dataset_updater_data_recorder : public sql_dataset_updater {
public:
    explicit dataset_updater_data_recorder(sqlite3pp::database& db)
        : sql_dataset_updater(db, version_storage::user_version_high_bits) {}

    std::int64_t latest_version() override { return 2; }
    bool can_update(std::int64_t version) override;
    std::int64_t next_version(std::int64_t version) override;
    std::int64_t update(std::int64_t version) override;
};

// A dataset with a single layout, version 1, that a fixed list of statements creates in an empty database.
class sql_single_layout_updater : public sql_dataset_updater {
public:
    // `create` must outlive the updater (a static list).
    sql_single_layout_updater(sqlite3pp::database& db, const std::vector<std::string_view>& create)
        : sql_dataset_updater(db, version_storage::user_version), create_(&create) {}

    std::int64_t latest_version() override { return 1; }
    bool can_update(std::int64_t version) override { return version == 0; }
    std::int64_t next_version(std::int64_t version) override { return version == 0 ? 1 : -1; }
    std::int64_t update(std::int64_t version) override;

private:
    const std::vector<std::string_view>* create_;
};

class dataset_updater_recipe_storage : public sql_single_layout_updater {
public:
    explicit dataset_updater_recipe_storage(sqlite3pp::database& db);
};

class dataset_updater_simulation_storage : public sql_single_layout_updater {
public:
    explicit dataset_updater_simulation_storage(sqlite3pp::database& db);
};

class dataset_updater_userdata_storage : public sql_dataset_updater {
public:
    explicit dataset_updater_userdata_storage(sqlite3pp::database& db)
        : sql_dataset_updater(db, version_storage::user_version) {}

    std::int64_t latest_version() override { return 2; }
    bool can_update(std::int64_t version) override;
    std::int64_t next_version(std::int64_t version) override;
    std::int64_t update(std::int64_t version) override;

    static const std::vector<std::string_view>& create_statements();
};

}  // namespace lumo::kivo
