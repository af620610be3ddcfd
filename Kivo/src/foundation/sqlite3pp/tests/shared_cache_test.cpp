#include "test_support.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace sqltest;
using sq::error_source;

std::int64_t count(sq::database& db) {
    auto r = db.execute("SELECT count(*) FROM t");
    return r.begin()->at(0).as_int64();
}

// Counts statement starts on a connection from any thread.
struct start_counter {
    std::atomic<int> starts{0};
    static int callback(unsigned, void* self, void*, void*) {
        ++static_cast<start_counter*>(self)->starts;
        return 0;
    }
};

class SqliteSharedCache : public ::testing::Test {
protected:
    void SetUp() override {
        writer = open_rw(dir / "shared.sqlite");
        waiter = open_rw(dir / "shared.sqlite");
        writer.execute("CREATE TABLE t(x)");
        writer.execute("CREATE TABLE u(x)");
    }

    // Holds a write lock on t through `writer` while `attempt` runs on another thread, and lets go only
    // after the other thread's statement has started (and so met the lock).
    void run_blocked(const std::function<std::error_code()>& attempt) {
        start_counter counter;
        sqlite3_trace_v2(waiter.handle(), SQLITE_TRACE_STMT, &start_counter::callback, &counter);
        std::error_code outcome = sq::make_generic_error_code(SQLITE_ERROR);
        {
            sq::transaction tx(writer);
            writer.execute("INSERT INTO t VALUES(1)");
            std::thread other([&] { outcome = attempt(); });
            // Bounded so that a statement that never starts fails the checks below instead of hanging.
            for (int i = 0; i < 10000 && counter.starts.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            tx.commit();
            other.join();
        }
        sqlite3_trace_v2(waiter.handle(), 0, nullptr, nullptr);
        EXPECT_FALSE(sq::failed(outcome)) << outcome.message();
        // Met the lock once, waited, and ran again.
        EXPECT_GE(counter.starts.load(), 2);
        EXPECT_EQ(count(waiter), 2);
    }

    temp_dir dir;
    sq::database writer;
    sq::database waiter;
};

TEST_F(SqliteSharedCache, LockedTablesAreReportedAsLocked) {
    sq::transaction tx(writer);
    writer.execute("INSERT INTO t VALUES(1)");
    std::error_code ec;
    waiter.execute("INSERT INTO t VALUES(2)", ec);
    EXPECT_EQ(ec, error_source::locked);
    EXPECT_EQ(ec.value(), SQLITE_LOCKED_SHAREDCACHE);
    EXPECT_STREQ(ec.category().name(), "lumo:sqlite3pp:locked");
}

TEST_F(SqliteSharedCache, UnlockNotificationWithoutBlocker) {
    sq::unlock_notification n(waiter);
    EXPECT_EQ(n.wait(), SQLITE_OK);  // nothing blocks: the callback fires during registration
}

TEST_F(SqliteSharedCache, UnlockNotificationRefusesDeadlock) {
    // writer reads t (its read lock lasts until its transaction ends); waiter writes u and then needs t;
    // writer then needs u, held by waiter's write transaction. Each waits for the other.
    writer.execute("BEGIN");
    {
        auto r = writer.execute("SELECT count(*) FROM t");
        r.begin();
    }
    waiter.execute("BEGIN");
    waiter.execute("INSERT INTO u VALUES(1)");
    std::error_code ec;
    waiter.execute("INSERT INTO t VALUES(2)", ec);
    ASSERT_EQ(ec, error_source::locked);
    writer.execute("INSERT INTO u VALUES(2)", ec);
    ASSERT_EQ(ec, error_source::locked);
    static std::atomic<int> writer_notified{0};
    ASSERT_EQ(sqlite3_unlock_notify(
                  writer.handle(), [](void**, int) { ++writer_notified; }, nullptr),
              SQLITE_OK);
    sq::unlock_notification n(waiter);
    EXPECT_EQ(n.wait(), SQLITE_LOCKED);  // returns at once instead of hanging
    waiter.execute("ROLLBACK");
    EXPECT_EQ(writer_notified.load(), 1);
    writer.execute("ROLLBACK");
}

TEST_F(SqliteSharedCache, ExecuteWithRetryWaitsForTheOtherConnection) {
    run_blocked([this] {
        std::error_code ec;
        auto r = waiter.execute_with_retry("INSERT INTO t VALUES(2)", ec);
        return ec;
    });
}

TEST_F(SqliteSharedCache, CachedStatementWaitsForTheOtherConnection) {
    sq::cached_statement cached(waiter.prepare("INSERT INTO t VALUES(2)"));
    run_blocked([&] {
        auto g = cached.acquire();
        std::error_code ec;
        auto r = g.execute_with_retry(ec);
        return ec;
    });
}

}  // namespace
