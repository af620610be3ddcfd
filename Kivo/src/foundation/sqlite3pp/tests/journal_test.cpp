#include "test_support.hpp"

#include <lumo/sqlite3pp/journal.hpp>

#include <cstring>

namespace {

using namespace sqltest;

std::string pragma(sq::database& db, const char* sql) {
    auto r = db.execute(sql);
    auto it = r.begin();
    return it == r.end() ? std::string() : it->at(0).as_string();
}

// Denies one pragma (by name), so that exactly that step fails with a statement error.
const char* denied = nullptr;
int deny(void*, int action, const char* arg, const char*, const char*, const char*) {
    if (!denied) return SQLITE_OK;
    if (action == SQLITE_PRAGMA && arg && std::strcmp(arg, denied) == 0) return SQLITE_DENY;
    return SQLITE_OK;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        db = open_rw(dir / "j.sqlite");
        db.execute("CREATE TABLE t(x)");
        sqlite3_set_authorizer(db.handle(), &deny, nullptr);
        denied = nullptr;
    }
    void TearDown() override { denied = nullptr; }
    temp_dir dir;
    sq::database db;
};

TEST_F(Journal, WalOnAndOff) {
    log_capture log;
    {
        sql_trace trace(db.handle());
        lumo::kivo::enable_wal_mode(db, false);
        EXPECT_EQ(trace.statements(),
                  (std::vector<std::string>{"pragma synchronous(FULL)", "pragma temp_store(MEMORY)",
                                            "pragma journal_size_limit(4194304)", "pragma journal_mode(WAL)"}));
    }
    EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(db, "PRAGMA journal_size_limit"), "4194304");
    EXPECT_EQ(pragma(db, "PRAGMA synchronous"), "2");
    EXPECT_EQ(pragma(db, "PRAGMA temp_store"), "2");

    {
        sql_trace trace(db.handle());
        lumo::kivo::enable_wal_mode(db, true);
        const auto& s = trace.statements();
        ASSERT_EQ(s.size(), 8u) << testing::PrintToString(s);
        EXPECT_EQ(s[4], "pragma temp_store(FILE)");
        EXPECT_EQ(s[5], "VACUUM");
        EXPECT_EQ(s[6], "pragma temp_store(MEMORY)");
        EXPECT_EQ(s[7], "pragma wal_checkpoint(PASSIVE)");
    }

    {
        sql_trace trace(db.handle());
        lumo::kivo::disable_wal_mode(db);
        EXPECT_EQ(trace.statements(), (std::vector<std::string>{"pragma journal_mode(DELETE)", "pragma optimize"}));
    }
    EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "delete");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Journal, FailuresAreLoggedWithTheirForm) {
    const std::string auth = std::string("not authorized: ") + sqlite3_errstr(SQLITE_AUTH);
    const struct {
        const char* label;
        const char* denied_pragma;
        bool vacuum;
        bool disable;
        spdlog::level::level_enum level;
        std::string message;
        std::size_t statements_run;
    } cases[] = {
        {"journal mode", "journal_mode", true, false, spdlog::level::warn,
         "Unable to set database journaling mode.\n  what(): " + auth, 7},
        {"first pragma", "synchronous", true, false, spdlog::level::err,
         "An error occurred while executing an sql statement.\n  sql(): pragma synchronous(FULL)\n  what(): " + auth,
         0},
        {"checkpoint", "wal_checkpoint", true, false, spdlog::level::warn,
         "Unable flush WAL journal.\n  what(): " + auth, 7},
        {"disable", "journal_mode", false, true, spdlog::level::err,
         "An error occurred while executing an sql statement.\n  sql(): pragma journal_mode(DELETE)\n  what(): " + auth,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log_capture log;
        sql_trace trace(db.handle());
        denied = c.denied_pragma;
        if (c.disable)
            lumo::kivo::disable_wal_mode(db);
        else
            lumo::kivo::enable_wal_mode(db, c.vacuum);
        denied = nullptr;
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, c.level);
        EXPECT_EQ(records[0].second, c.message);
        // Denied statements never start; the others ran in order.
        EXPECT_EQ(trace.statements().size(), c.statements_run);
    }
}

TEST_F(Journal, BusyDatabaseLogsTheShortForm) {
    db = sq::database();  // a fresh shared cache must read the schema, which needs a file lock
    private_connection blocker(dir / "j.sqlite");
    ASSERT_EQ(blocker.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);"), SQLITE_OK);
    auto fresh = open_rw(dir / "j.sqlite");
    log_capture log;
    lumo::kivo::enable_wal_mode(fresh, true);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, spdlog::level::err);
    EXPECT_EQ(records[0].second, std::string("An error occurred while executing an sql statement.\n  what(): ") +
                                     sqlite3_errstr(SQLITE_BUSY));
    blocker.exec("ROLLBACK");
}

}  // namespace
