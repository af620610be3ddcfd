#include "test_support.hpp"

#include <chrono>
#include <cstring>

namespace {

using namespace sqltest;
using sq::error_source;
using sq::value;

std::int64_t count(sq::database& db, const char* table = "t") {
    auto r = db.execute(std::string("SELECT count(*) FROM ") + table);
    return r.begin()->at(0).as_int64();
}

class SqliteTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        db = open_rw(dir / "tx.sqlite");
        db.execute("CREATE TABLE t(x UNIQUE)");
    }
    temp_dir dir;
    sq::database db;
};

TEST_F(SqliteTransaction, OnlyTheOutermostScopeShapesTheTransaction) {
    // Inner scope fails and ends without commit; the outer scope commits everything.
    {
        sql_trace trace(db.handle());
        sq::transaction outer(db);
        EXPECT_FALSE(outer.nested());
        db.execute("INSERT INTO t VALUES(1)");
        try {
            sq::transaction inner(db);
            EXPECT_TRUE(inner.nested());
            db.execute("INSERT INTO t VALUES(2)");
            db.execute("INSERT INTO t VALUES(1)");  // violates UNIQUE
            inner.commit();
        } catch (const sq::statement_error& e) {
            EXPECT_EQ(e.code().value(), SQLITE_CONSTRAINT_UNIQUE);
        }
        EXPECT_EQ(db.lock_depth(), 1);
        outer.commit();
        EXPECT_TRUE(outer.committed());
        EXPECT_EQ(db.lock_depth(), 0);
        EXPECT_EQ(trace.transaction_statements(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
    }
    EXPECT_EQ(count(db), 2);

    // Inner scope commits, the outer one ends without commit: everything is rolled back.
    {
        sql_trace trace(db.handle());
        {
            sq::transaction outer(db);
            db.execute("INSERT INTO t VALUES(3)");
            sq::transaction inner(db);
            db.execute("INSERT INTO t VALUES(4)");
            inner.commit();
            EXPECT_FALSE(inner.committed());  // the outer transaction is still open
        }
        EXPECT_EQ(trace.transaction_statements(), (std::vector<std::string>{"BEGIN", "ROLLBACK"}));
    }
    EXPECT_EQ(count(db), 2);
    EXPECT_EQ(db.lock_depth(), 0);
}

TEST_F(SqliteTransaction, CommitTwiceAndFailedBegin) {
    sq::transaction tx(db);
    tx.commit();
    std::error_code ec;
    tx.commit(ec);
    EXPECT_EQ(ec, sq::internal_error::already_committed);
    try {
        tx.commit();
        FAIL();
    } catch (const sq::exception& e) {
        EXPECT_STREQ(e.what(), "Transaction already committed: already committed");
    }

    // A transaction opened by plain SQL makes BEGIN fail: the scope reports it, lets go of the lock and
    // does nothing at its end.
    db.execute("BEGIN");
    {
        sql_trace trace(db.handle());
        sq::transaction failing(db, ec);
        EXPECT_TRUE(sq::failed(ec));
        EXPECT_TRUE(failing.committed());
        EXPECT_EQ(db.lock_depth(), 0);
        EXPECT_THROW(sq::transaction{db}, sq::statement_error);
        EXPECT_EQ(db.lock_depth(), 0);
        EXPECT_EQ(trace.transaction_statements(), (std::vector<std::string>{"BEGIN", "BEGIN"}));
    }
    EXPECT_FALSE(sq::database::get_autocommit(db.handle()));
    db.execute("ROLLBACK");
}

int deny_rollback(void*, int action, const char* arg, const char*, const char*, const char*) {
    return action == SQLITE_TRANSACTION && arg && std::strcmp(arg, "ROLLBACK") == 0 ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(SqliteTransaction, FailingRollbackAtScopeEndIsLoggedNotThrown) {
    log_capture log;
    sqlite3_set_authorizer(db.handle(), &deny_rollback, nullptr);
    auto scope = [&] {
        sq::transaction tx(db);
        db.execute("INSERT INTO t VALUES(5)");
    };
    EXPECT_NO_THROW(scope());
    EXPECT_EQ(db.lock_depth(), 0);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, spdlog::level::err);
    EXPECT_EQ(records[0].second.rfind("Failed to roll back a transaction.\n  what(): not authorized", 0), 0u)
        << records[0].second;
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
    EXPECT_FALSE(sq::database::get_autocommit(db.handle()));
    db.execute("ROLLBACK");
    EXPECT_EQ(count(db), 0);
}

TEST_F(SqliteTransaction, CachedStatements) {
    sq::cached_statement cached(db.prepare("INSERT INTO t VALUES(:x)"));
    {
        auto g = cached.acquire();
        EXPECT_EQ(db.lock_depth(), 1);
        try {
            auto second = cached.acquire();
            FAIL();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
        }
        EXPECT_EQ(db.lock_depth(), 1);

        // A transaction inside an acquired statement is nested: no BEGIN or COMMIT, and its commit lets
        // go because the connection is in autocommit mode.
        sql_trace trace(db.handle());
        sq::transaction tx(db);
        EXPECT_TRUE(tx.nested());
        EXPECT_EQ(db.lock_depth(), 2);
        g->bind_named(":x", value(42));
        auto r = g.execute_with_retry();
        EXPECT_EQ(r.changes(), 1u);
        tx.commit();
        EXPECT_TRUE(tx.committed());
        EXPECT_EQ(db.lock_depth(), 1);
        EXPECT_TRUE(trace.transaction_statements().empty());
    }
    EXPECT_EQ(db.lock_depth(), 0);
    EXPECT_FALSE(cached.in_use());
    // Release cleared the bindings: the next use inserts NULL unless bound again.
    auto g = cached.acquire();
    g.execute_with_retry();
    g.release();
    auto r = db.execute("SELECT count(*) FROM t WHERE x IS NULL");
    EXPECT_EQ(r.begin()->at(0).as_int64(), 1);
}

// Retry loops pause between busy attempts. The sleeper is replaced so that the test sees each pause
// (and can end the blockade at a chosen one) without waiting.
struct recorded_sleeps {
    static inline std::vector<std::chrono::milliseconds> delays;
    static inline private_connection* blocker = nullptr;
    static inline std::size_t release_at = 0;
    static void sleep(std::chrono::milliseconds d) {
        delays.push_back(d);
        if (blocker && delays.size() == release_at) blocker->exec("COMMIT");
    }
};

TEST_F(SqliteTransaction, BusyRetriesBackOff) {
    sq::cached_statement cached(db.prepare("INSERT INTO t VALUES(random())"));
    private_connection blocker(dir / "tx.sqlite");
    ASSERT_EQ(blocker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);

    recorded_sleeps::delays.clear();
    recorded_sleeps::blocker = nullptr;
    auto previous = sq::retry_backoff::set_sleeper(&recorded_sleeps::sleep);

    // Bounded: 100 attempts, a pause between each two, never longer than 64 ms, never zero.
    {
        auto g = cached.acquire();
        std::error_code ec;
        auto r = cached.execute_with_bounded_retry(ec);
        EXPECT_EQ(ec, error_source::busy);
        EXPECT_TRUE(r.empty());
    }
    ASSERT_EQ(recorded_sleeps::delays.size(), 99u);
    EXPECT_EQ(recorded_sleeps::delays.front(), std::chrono::milliseconds(1));
    EXPECT_EQ(recorded_sleeps::delays.back(), std::chrono::milliseconds(64));
    for (std::size_t i = 1; i < recorded_sleeps::delays.size(); ++i)
        EXPECT_GE(recorded_sleeps::delays[i], recorded_sleeps::delays[i - 1]);

    // Unbounded: goes on pausing until the blocker lets go at the third pause, then succeeds.
    recorded_sleeps::delays.clear();
    recorded_sleeps::blocker = &blocker;
    recorded_sleeps::release_at = 3;
    std::error_code ec;
    auto r = db.execute_with_retry("INSERT INTO t VALUES(77)", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.changes(), 1u);
    EXPECT_EQ(recorded_sleeps::delays.size(), 3u);

    sq::retry_backoff::set_sleeper(previous);
    recorded_sleeps::blocker = nullptr;
    EXPECT_EQ(count(db), 1);
}

}  // namespace
