#include "test_support.hpp"

namespace {

using namespace sqltest;
using sq::value;

class SqliteBatch : public ::testing::Test {
protected:
    void SetUp() override {
        db = open_rw(dir / "batch.sqlite");
        db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    }
    std::int64_t count() {
        auto r = db.execute("SELECT count(*) FROM t");
        return r.begin()->at(0).as_int64();
    }
    temp_dir dir;
    sq::database db;
};

TEST_F(SqliteBatch, NamedParametersGoWhereTheyAreDeclared) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "prepared");
        db.execute("DELETE FROM t");
        auto b = deferred ? db.make_deferred_batch("INSERT INTO t(v) VALUES(:v); SELECT v, id FROM t LIMIT :limit;")
                          : db.make_batch("INSERT INTO t(v) VALUES(:v); SELECT v, id FROM t LIMIT :limit;");
        b.set_parameter(":limit", value(1));
        b.set_parameter(":v", value("first"));
        b.set_parameter(":unused", value(0));  // declared nowhere: ignored
        auto sets = b.execute();
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_FALSE(sets[0].has_columns());
        EXPECT_TRUE(sets[0].rows().empty());
        EXPECT_EQ(sets[0].changes(), 1u);
        EXPECT_EQ(sets[0].last_insert_rowid(), 1);
        ASSERT_EQ(sets[1].rows().size(), 1u);
        EXPECT_EQ(sets[1].column_indexes().at("id"), 1);

        // Parameters stay across executions; the second run sees both rows but the limit is 1.
        b.set_parameter(":v", value("second"));
        b.set_parameter(":limit", value(5));
        sets = b.execute();
        ASSERT_EQ(sets.size(), 2u);
        ASSERT_EQ(sets[1].rows().size(), 2u);
        // Text cells own their bytes after the statements were reset or finalised.
        EXPECT_EQ(sets[1].rows()[0].at("v").type(), sq::value_type::text);
        EXPECT_EQ(sets[1].rows()[1].at("v").as_string(), "second");
        b.clear_parameters();
        EXPECT_TRUE(b.parameters().empty());
    }
}

TEST_F(SqliteBatch, EmptyTextsAndTrailingBlanks) {
    auto deferred_empty = db.make_deferred_batch("");
    EXPECT_FALSE(deferred_empty.valid());
    EXPECT_TRUE(deferred_empty.execute().empty());
    auto prepared_empty = db.make_batch("");
    EXPECT_TRUE(prepared_empty.valid());
    EXPECT_TRUE(prepared_empty.execute().empty());

    try {
        db.make_batch("SELECT 1;\n");
        FAIL();
    } catch (const sq::exception& e) {
        EXPECT_EQ(e.code(), sq::internal_error::query_empty);
        EXPECT_STREQ(e.what(), "Query was empty: query empty");
    }
    EXPECT_EQ(db.make_deferred_batch("SELECT 1;\n").execute().size(), 1u);

    // Later statements may use tables made by earlier ones only when prepared one by one.
    const std::string create_then_use = "CREATE TABLE n(x); INSERT INTO n VALUES(1);";
    try {
        db.make_batch(create_then_use);
        FAIL();
    } catch (const sq::statement_error& e) {
        EXPECT_EQ(e.sql(), " INSERT INTO n VALUES(1);");
    }
    EXPECT_EQ(db.make_deferred_batch(create_then_use).execute().size(), 2u);
}

TEST_F(SqliteBatch, FailureRollsBackTheWholeExecution) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "prepared");
        const std::string sql = "INSERT INTO t(v) VALUES('a'); INSERT INTO t(id, v) VALUES(1, 'clash');";
        auto b = deferred ? db.make_deferred_batch(sql) : db.make_batch(sql);
        std::error_code ec;
        EXPECT_TRUE(b.execute(ec).empty());
        EXPECT_EQ(ec.value(), SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_EQ(count(), 0);
        try {
            b.execute();
            FAIL();
        } catch (const sq::statement_error& e) {
            EXPECT_EQ(e.sql(), " INSERT INTO t(id, v) VALUES(1, 'clash');");  // as SQLite keeps it
            EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.id"), std::string::npos) << e.what();
        }
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(db.lock_depth(), 0);
    }
}

TEST_F(SqliteBatch, NestedInAnOpenTransaction) {
    sql_trace trace(db.handle());
    {
        sq::transaction outer(db);
        auto ok = db.make_batch("INSERT INTO t(v) VALUES('kept');");
        ok.execute();
        EXPECT_THROW(db.make_batch("INSERT INTO nowhere VALUES(1);"), sq::statement_error);
        auto deferred_bad = db.make_deferred_batch("INSERT INTO t(v) VALUES('x'); INSERT INTO nowhere VALUES(1);");
        std::error_code ec;
        EXPECT_TRUE(deferred_bad.execute(ec).empty());
        EXPECT_TRUE(sq::failed(ec));
        // The failed batch left its rollback to the outer scope, which commits what it has.
        outer.commit();
    }
    EXPECT_EQ(trace.transaction_statements(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
    EXPECT_EQ(count(), 2);  // 'kept' and the nested batch's first insert
}

}  // namespace
