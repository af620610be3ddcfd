#pragma once

// Several statements run in one transaction with named parameters, and fully read results.

#include <lumo/sqlite3pp/result.hpp>
#include <lumo/utils/string_hash.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::sqlite3pp {

// A fully read result: owns its rows (no text views) and needs neither statement nor connection.
class result_set {
public:
    result_set() = default;
    // Reads every row of the result (a failing step raises statement_error).
    explicit result_set(result& r);

    bool valid() const noexcept { return valid_; }
    bool has_columns() const noexcept { return !columns_.empty(); }
    std::int64_t last_insert_rowid() const noexcept { return last_insert_rowid_; }
    std::uint64_t changes() const noexcept { return changes_; }
    const std::vector<column_info>& columns() const noexcept { return columns_; }
    const column_index_map& column_indexes() const noexcept { return *column_indexes_; }
    const std::vector<row>& rows() const noexcept { return rows_; }
    std::vector<row>& rows() noexcept { return rows_; }

private:
    bool valid_ = false;
    std::int64_t last_insert_rowid_ = 0;
    std::uint64_t changes_ = 0;
    std::vector<column_info> columns_;
    std::shared_ptr<const column_index_map> column_indexes_ = std::make_shared<const column_index_map>();
    std::vector<row> rows_;
};

class batch {
public:
    using parameter_map = utils::string_key_map<value>;

    batch(database* db, std::string sql, bool prepare_now);
    batch(batch&&) noexcept = default;
    batch& operator=(batch&&) noexcept = default;
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;

    bool valid() const noexcept { return !sql_.empty() || prepared_; }
    void set_parameter(const std::string& name, const value& v);
    void clear_parameters() noexcept { parameters_.clear(); }
    const parameter_map& parameters() const noexcept { return parameters_; }
    const std::string& sql() const noexcept { return sql_; }
    bool prepared() const noexcept { return prepared_; }
    const std::vector<statement>& statements() const noexcept { return statements_; }

    // Runs every statement in one transaction (nested inside an open one on the same thread); any failure
    // rolls the execution back and yields no result sets.
    std::vector<result_set> execute(std::error_code& ec);
    std::vector<result_set> execute();

    // Prepares the statement that starts at `cursor` and moves the cursor past it.
    statement prepare_next(const char*& cursor, const char* end, std::error_code& ec);
    statement prepare_next(const char*& cursor, const char* end);

private:
    template <bool Throw>
    std::vector<result_set> run(std::error_code& ec);
    template <bool Throw>
    bool run_one(statement& stmt, std::vector<result_set>& out, std::error_code& ec);

    std::string sql_;
    bool prepared_ = false;
    std::vector<statement> statements_;
    parameter_map parameters_;
    database* db_ = nullptr;
};

}  // namespace lumo::sqlite3pp
