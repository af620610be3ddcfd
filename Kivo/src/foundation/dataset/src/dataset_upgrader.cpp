#include <lumo/kivo/dataset/dataset_updater.hpp>

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace lumo::kivo {

dataset_updater::~dataset_updater() = default;

dataset_upgrader::dataset_upgrader(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

dataset_upgrader::~dataset_upgrader() = default;

void dataset_upgrader::add(std::string name, std::unique_ptr<dataset_updater> updater) {
    std::erase_if(datasets_, [&](const auto& entry) { return entry.first == name; });
    datasets_.emplace_back(std::move(name), std::move(updater));
}

std::vector<std::string_view> dataset_upgrader::names() const {
    std::vector<std::string_view> out;
    out.reserve(datasets_.size());
    for (const auto& entry : datasets_) out.emplace_back(entry.first);
    return out;
}

bool dataset_upgrader::run() {
    bool ok = true;
    for (auto& [name, updater] : datasets_)
        if (!run_one(name, *updater)) ok = false;
    return ok;
}

bool dataset_upgrader::run_one(const std::string& name, dataset_updater& updater) {
    const std::int64_t latest = updater.latest_version();
    std::int64_t current = updater.get_version();
    if (latest == current) return true;
    if (latest < current) {
        logger_->warn(
            "Dataset version is more recent than the latest known one.\n  name(): {}\n  current_version(): {}\n"
            "  most_recent_known(): {}",
            name, current, latest);
        return true;
    }
    logger_->debug("Upgrading dataset '{}' from version {} to {}", name, current, latest);
    bool ok = true;
    while (current < latest) {
        if (!updater.can_update(current)) break;
        logger_->trace("Running update tasks on dataset '{}' version {}", name, current);
        const std::int64_t next = updater.update(current);
        if (next < 0) {
            logger_->error("Failed to update dataset.\n  name(): {}\n  from_version(): {}\n  to_version(): {}", name,
                           current, updater.next_version(current));
            ok = false;
            break;
        }
        if (next == current) {
            logger_->critical(
                "New version should be different from previous one but isn't. This is a bug.\n  name(): {}\n"
                "  version(): {}",
                name, current);
            ok = false;
            break;
        }
        logger_->trace("Dataset '{}' is now version {}", name, next);
        updater.set_version(next);
        current = next;
    }
    if (current < latest) {
        logger_->error(
            "Unable to fully upgrade dataset due to incomplete upgrade path. This is a bug.\n  dataset_name(): {}\n"
            "  current_version(): {}\n  target_version(): {}",
            name, current, latest);
        ok = false;
    }
    return ok;
}

std::int64_t read_user_version(sqlite3pp::database& db) {
    auto rows = db.execute("PRAGMA user_version");
    auto it = rows.begin();
    if (it == rows.end()) return 0;
    return it->at(std::size_t{0}).as_int64();
}

void write_user_version(sqlite3pp::database& db, std::int64_t version) {
    db.execute(fmt::format("PRAGMA user_version({})", version));
}

std::int64_t read_user_version_high_bits(sqlite3pp::database& db) { return read_user_version(db) >> 8; }

void write_user_version_high_bits(sqlite3pp::database& db, std::int64_t version) {
    const std::int64_t old = read_user_version(db);
    const auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(version) << 8);
    write_user_version(db, shifted | (old & 255));
}

void run_sql_step(sqlite3pp::database& db, const std::vector<std::string_view>& statements) {
    sqlite3pp::transaction tx(db);
    for (const auto sql : statements) db.execute(sql);
    tx.commit();
}

void run_sql_step(sqlite3pp::database& db, std::initializer_list<std::string_view> statements) {
    run_sql_step(db, std::vector<std::string_view>(statements));
}

namespace {

std::vector<std::string> table_columns(sqlite3pp::database& db, std::string_view table) {
    auto stmt = db.prepare("SELECT [name] FROM pragma_table_info(?1) ORDER BY [cid]");
    stmt.bind(1, sqlite3pp::value(std::string(table)));
    std::vector<std::string> names;
    auto rows = stmt.execute();
    for (const auto& row : rows) names.push_back(row.at(std::size_t{0}).as_string());
    return names;
}

}  // namespace

void copy_common_columns(sqlite3pp::database& db, std::string_view from, std::string_view to) {
    const auto old_columns = table_columns(db, from);
    std::string list;
    for (const auto& column : table_columns(db, to)) {
        if (std::find(old_columns.begin(), old_columns.end(), column) == old_columns.end()) continue;
        if (!list.empty()) list += ", ";
        list += sqlite3pp::quote_identifier(column);
    }
    if (list.empty()) return;
    db.execute(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", sqlite3pp::quote_identifier(to), list, list,
                           sqlite3pp::quote_identifier(from)));
}

std::int64_t sql_dataset_updater::get_version() {
    return storage_ == version_storage::user_version ? read_user_version(*db_) : read_user_version_high_bits(*db_);
}

void sql_dataset_updater::set_version(std::int64_t version) {
    if (storage_ == version_storage::user_version)
        write_user_version(*db_, version);
    else
        write_user_version_high_bits(*db_, version);
}

}  // namespace lumo::kivo
