#pragma once

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <lumo/test/temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sqltest {

namespace sq = lumo::sqlite3pp;

using lumo::test::temp_dir;

// Swaps the default logger for one that records (level, message) pairs.
class log_capture {
public:
    log_capture() {
        sink_ = std::make_shared<sink>();
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~log_capture() { spdlog::set_default_logger(previous_); }

    std::vector<std::pair<spdlog::level::level_enum, std::string>> records() const {
        std::lock_guard<std::mutex> lock(sink_->records_mutex);
        return sink_->records;
    }

private:
    struct sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex records_mutex;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard<std::mutex> lock(records_mutex);
            records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Every statement text that reaches SQLite on a connection, in order.
class sql_trace {
public:
    explicit sql_trace(sqlite3* h) : h_(h) { sqlite3_trace_v2(h_, SQLITE_TRACE_STMT, &sql_trace::callback, this); }
    ~sql_trace() { sqlite3_trace_v2(h_, 0, nullptr, nullptr); }
    const std::vector<std::string>& statements() const { return statements_; }
    // Only BEGIN, COMMIT and ROLLBACK, the statements that shape transactions.
    std::vector<std::string> transaction_statements() const {
        std::vector<std::string> out;
        for (const auto& s : statements_)
            if (s == "BEGIN" || s == "COMMIT" || s == "ROLLBACK") out.push_back(s);
        return out;
    }

private:
    static int callback(unsigned, void* self, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        static_cast<sql_trace*>(self)->statements_.emplace_back(sql ? sql : "");
        return 0;
    }
    sqlite3* h_;
    std::vector<std::string> statements_;
};

// Opens a connection read-write on a file, failing the test on error.
inline sq::database open_rw(const std::filesystem::path& path) {
    std::error_code ec;
    sq::database db = sq::database::open_read_write(path, ec);
    EXPECT_FALSE(ec) << ec.message();
    return db;
}

// A connection outside the shared cache, so that its locks show up as SQLITE_BUSY elsewhere.
class private_connection {
public:
    explicit private_connection(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                        nullptr);
    }
    ~private_connection() { sqlite3_close_v2(h_); }
    int exec(const char* sql) { return sqlite3_exec(h_, sql, nullptr, nullptr, nullptr); }
    sqlite3* handle() const { return h_; }

private:
    sqlite3* h_ = nullptr;
};

}  // namespace sqltest
