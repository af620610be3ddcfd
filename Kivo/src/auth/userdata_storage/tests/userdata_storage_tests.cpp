#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <sqlite3.h>

#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/sqlite3pp/error.hpp>
#include <lumo/test/temp_dir.hpp>

namespace v2 = lumo::iosdk::v2;
using lumo::kivo::sqlite_userdata_storage;
using lumo::kivo::user_data_map;

namespace {

std::shared_ptr<spdlog::logger> quiet_logger() {
    return std::make_shared<spdlog::logger>("userdata", std::make_shared<spdlog::sinks::null_sink_mt>());
}

v2::guid make_guid(const char* text) { return v2::guid::from_string(v2::utility::string_view(std::string_view(text))); }

const v2::guid alice = make_guid("00000000-0000-0000-0000-0000000000a1");
const v2::guid bob = make_guid("00000000-0000-0000-0000-0000000000b2");
const v2::guid group_a = make_guid("00000000-0000-0000-0000-00000000000a");
const v2::guid group_b = make_guid("00000000-0000-0000-0000-00000000000b");

// Plain SQLite access to the file, to see what the store wrote and to prepare older files.
struct raw_db {
    sqlite3* db = nullptr;
    explicit raw_db(const std::filesystem::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK); }
    ~raw_db() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    }
};

struct store_fixture {
    lumo::test::temp_dir dir{"kivo_userdata_"};
    std::filesystem::path file = dir / "userdata.sqlite";
    std::optional<sqlite_userdata_storage> store;

    store_fixture() { store.emplace(file, quiet_logger()); }

    void ok(const std::error_code& ec) const { EXPECT_FALSE(ec) << ec.message(); }
};

std::string describe(const v2::io_value& v) {
    if (v.empty()) return "empty";
    if (const auto* i = v.get_if<long long>()) return "int " + std::to_string(*i);
    if (const auto* d = v.get_if<double>()) return "double " + std::to_string(*d);
    if (const auto* s = v.get_if<v2::utility::string>()) return "string " + std::string(s->c_str(), s->size());
    return "other " + std::to_string(v.index());
}

}  // namespace

TEST(UserdataStorage, ValuesComeBackInTheirStorageClass) {
    store_fixture f;
    std::error_code ec;
    f.store->add_realm_user("internal", alice, ec);
    f.ok(ec);

    v2::io_value object{v2::io_object{}};
    const long long int_array[] = {1, 2};
    struct row {
        const char* key;
        v2::io_value value;
        const char* stored;  // SQLite's typeof()
        std::string read;
    };
    const std::vector<row> rows = {
        {"true", v2::io_value(true), "integer", "int 1"},
        {"int8", v2::io_value(static_cast<signed char>(-5)), "integer", "int -5"},
        {"char", v2::io_value('A'), "integer", "int 65"},
        {"u16", v2::io_value(static_cast<unsigned short>(65535)), "integer", "int 65535"},
        {"u32", v2::io_value(4294967295u), "integer", "int 4294967295"},
        {"u64 signed range", v2::io_value(9223372036854775807ull), "integer", "int 9223372036854775807"},
        {"u64 max", v2::io_value(18446744073709551615ull), "text", "string 18446744073709551615"},
        {"float", v2::io_value(1.5f), "real", "double 1.500000"},
        {"double", v2::io_value(-0.25), "real", "double -0.250000"},
        {"text", v2::io_value("grüße"), "text", "string grüße"},
        {"empty", v2::io_value(), "null", "empty"},
        {"object", object, "null", "empty"},
        {"array", v2::io_value(v2::utility::array<long long>(int_array, 2)), "null", "empty"},
    };
    for (const auto& r : rows) {
        f.store->set_user_value(alice, r.key, r.value, ec);
        f.ok(ec);
    }
    // Overwriting a key replaces its value.
    f.store->set_user_value(alice, "text", v2::io_value("grüße"), ec);
    f.ok(ec);

    const user_data_map data = f.store->load_user_data(alice, ec);
    f.ok(ec);
    EXPECT_EQ(data.size(), rows.size());
    raw_db raw(f.file);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(raw.text(std::string("SELECT typeof([value]) FROM [UserData] WHERE [key] = '") + r.key + "'"),
                  r.stored);
        ASSERT_TRUE(data.count(r.key));
        EXPECT_EQ(describe(data.at(r.key)), r.read);
    }

    // BLOBs written by others read as text; an empty one as an empty value.
    raw.exec("INSERT INTO [UserData] VALUES ('" + std::string(alice.str().c_str()) + "', 'blob', X'616263'), ('" +
             std::string(alice.str().c_str()) + "', 'empty blob', X'')");
    const auto again = f.store->load_user_data(alice, ec);
    f.ok(ec);
    EXPECT_EQ(describe(again.at("blob")), "string abc");
    EXPECT_EQ(describe(again.at("empty blob")), "empty");

    // Delete and clear.
    f.store->delete_user_value(alice, "blob", ec);
    f.ok(ec);
    EXPECT_FALSE(f.store->load_user_data(alice, ec).count("blob"));
    f.store->clear_user_data(alice, ec);
    f.ok(ec);
    EXPECT_TRUE(f.store->load_user_data(alice, ec).empty());
    f.ok(ec);
}

TEST(UserdataStorage, DataOnlyForRegisteredUsersAndGroups) {
    store_fixture f;
    std::error_code ec;
    // Never registered: refused by the foreign key, nothing stored.
    f.store->set_user_value(bob, "k", v2::io_value(1ll), ec);
    EXPECT_EQ(ec.value(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(&ec.category(), &lumo::sqlite3pp::constraint_error_category());
    f.store->set_group_value(group_a, "k", v2::io_value(1ll), 0, ec);
    EXPECT_EQ(&ec.category(), &lumo::sqlite3pp::constraint_error_category());
    raw_db raw(f.file);
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM [UserData]"), "0");
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM [GroupData]"), "0");
    // A user without data loads as an empty map with success.
    EXPECT_TRUE(f.store->load_user_data(bob, ec).empty());
    f.ok(ec);

    // A second registration, even under another realm, keeps the first row.
    f.store->add_realm_user("internal", bob, ec);
    f.ok(ec);
    f.store->add_realm_user("internal", bob, ec);
    f.ok(ec);
    f.store->add_realm_user("directory", bob, ec);
    f.ok(ec);
    EXPECT_EQ(raw.text("SELECT group_concat([realm]) FROM [RealmUsers]"), "internal");

    // Unregistering takes the data along.
    f.store->set_user_value(bob, "k", v2::io_value(1ll), ec);
    f.ok(ec);
    f.store->add_realm_group("internal", group_a, ec);
    f.ok(ec);
    f.store->set_group_value(group_a, "k", v2::io_value(2ll), 1, ec);
    f.ok(ec);
    f.store->remove_realm_user(bob, ec);
    f.ok(ec);
    f.store->remove_realm_group(group_a, ec);
    f.ok(ec);
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM [UserData]"), "0");
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM [GroupData]"), "0");
}

TEST(UserdataStorage, GroupDataMergesByPriority) {
    store_fixture f;
    std::error_code ec;
    f.store->add_realm_group("internal", group_a, ec);
    f.store->add_realm_group("internal", group_b, ec);
    f.ok(ec);

    struct row {
        const char* name;
        std::int64_t priority_a;
        std::int64_t priority_b;
        std::vector<v2::guid> order;
        const char* expected;
    };
    for (const row& r : {row{"higher first", 5, 3, {group_a, group_b}, "string a"},
                         row{"higher last", 5, 3, {group_b, group_a}, "string a"},
                         row{"tie, first wins", 4, 4, {group_b, group_a}, "string b"},
                         row{"tie, other order", 4, 4, {group_a, group_b}, "string a"},
                         row{"negative priorities", -2, -1, {group_a, group_b}, "string b"}}) {
        SCOPED_TRACE(r.name);
        f.store->set_group_value(group_a, "k", v2::io_value("a"), r.priority_a, ec);
        f.ok(ec);
        f.store->set_group_value(group_b, "k", v2::io_value("b"), r.priority_b, ec);
        f.ok(ec);
        const auto merged = f.store->load_group_data(r.order, ec);
        f.ok(ec);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(describe(merged.at("k")), r.expected);
    }
    // Keys of one group only are all kept; the priorities are read back per group.
    f.store->set_group_value(group_b, "only b", v2::io_value(7ll), 0, ec);
    const auto merged = f.store->load_group_data(std::vector{group_a, group_b}, ec);
    f.ok(ec);
    EXPECT_EQ(merged.size(), 2u);
    const auto entries = f.store->load_group_entries(group_a, ec);
    EXPECT_EQ(entries.at("k").priority, -2);
    EXPECT_TRUE(f.store->load_group_data({}, ec).empty());
    f.ok(ec);
}

TEST(UserdataStorage, OpeningBringsOlderFilesUpToDate) {
    lumo::test::temp_dir dir{"kivo_userdata_"};
    const std::string a = alice.str().c_str();
    const std::string g = group_a.str().c_str();
    // A new file gets the four tables at version 2.
    { sqlite_userdata_storage store(dir / "new.sqlite", quiet_logger()); }
    {
        raw_db raw(dir / "new.sqlite");
        EXPECT_EQ(raw.text("PRAGMA user_version"), "2");
        EXPECT_EQ(raw.text("SELECT group_concat([name]) FROM (SELECT [name] FROM sqlite_master WHERE [type] = "
                           "'table' ORDER BY [name])"),
                  "GroupData,RealmGroups,RealmUsers,UserData");
    }
    // Version 1 (group data without priorities): every row is kept and usable.
    {
        raw_db raw(dir / "v1.sqlite");
        raw.exec(
            "CREATE TABLE [RealmUsers] ([realm] TEXT NOT NULL, [guid] TEXT (36) NOT NULL UNIQUE, PRIMARY KEY "
            "([realm], [guid]));"
            "CREATE TABLE [RealmGroups] ([realm] TEXT NOT NULL, [guid] TEXT (36) UNIQUE NOT NULL, PRIMARY KEY "
            "([realm], [guid]));"
            "CREATE TABLE [UserData] ([guid] TEXT (36) NOT NULL REFERENCES [RealmUsers] ([guid]) ON DELETE CASCADE, "
            "[key] TEXT NOT NULL, [value], PRIMARY KEY ([guid], [key]));"
            "CREATE TABLE [GroupData] ([guid] TEXT (36) NOT NULL REFERENCES [RealmGroups] ([guid]) ON DELETE "
            "CASCADE, [key] TEXT NOT NULL, [value], PRIMARY KEY ([guid], [key]));"
            "INSERT INTO [RealmUsers] VALUES ('internal', '" +
            a + "'); INSERT INTO [RealmGroups] VALUES ('internal', '" + g + "'); INSERT INTO [UserData] VALUES ('" + a +
            "', 'theme', 'dark'), ('" + a + "', 'zoom', 3); INSERT INTO [GroupData] VALUES ('" + g +
            "', 'start', 'page1'); PRAGMA user_version(1);");
    }
    {
        sqlite_userdata_storage store(dir / "v1.sqlite", quiet_logger());
        std::error_code ec;
        const auto data = store.load_user_data(alice, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(data.size(), 2u);
        EXPECT_EQ(describe(data.at("zoom")), "int 3");
        const auto entries = store.load_group_entries(group_a, ec);
        EXPECT_EQ(describe(entries.at("start").value), "string page1");
        EXPECT_EQ(entries.at("start").priority, 0);
        store.set_group_value(group_a, "start", v2::io_value("page2"), 9, ec);
        EXPECT_FALSE(ec);
    }
    {
        raw_db raw(dir / "v1.sqlite");
        EXPECT_EQ(raw.text("PRAGMA user_version"), "2");
        EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sqlite_master WHERE [name] LIKE '%.old'"), "0");
    }
    // A newer file is used as it is.
    {
        raw_db raw(dir / "v3.sqlite");
        raw.exec("CREATE TABLE [Future] ([x]); PRAGMA user_version(3);");
    }
    EXPECT_THROW(sqlite_userdata_storage(dir / "v3.sqlite", quiet_logger()), lumo::sqlite3pp::exception)
        << "its statements cannot be prepared without the tables";
    {
        raw_db raw(dir / "v3.sqlite");
        EXPECT_EQ(raw.text("PRAGMA user_version"), "3");
        EXPECT_EQ(raw.text("SELECT group_concat([name]) FROM sqlite_master"), "Future");
    }
    // A version from which no step leads up: refused.
    {
        raw_db raw(dir / "negative.sqlite");
        raw.exec("PRAGMA user_version(-1);");
    }
    try {
        sqlite_userdata_storage store(dir / "negative.sqlite", quiet_logger());
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to update userdata storage");
    }
}

TEST(UserdataStorage, ThreadsShareOneStore) {
    store_fixture f;
    std::error_code ec;
    f.store->add_realm_user("internal", alice, ec);
    f.store->add_realm_group("internal", group_a, ec);
    f.ok(ec);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::error_code e;
                const std::string key = "k" + std::to_string(t);
                f.store->set_user_value(alice, key, v2::io_value(static_cast<long long>(i)), e);
                if (e) ++failures;
                f.store->set_group_value(group_a, key, v2::io_value(static_cast<long long>(i)), t, e);
                if (e) ++failures;
                const auto data = f.store->load_user_data(alice, e);
                if (e || !data.count(key)) ++failures;
                (void)f.store->load_group_data(std::vector{group_a}, e);
                if (e) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto data = f.store->load_user_data(alice, ec);
    ASSERT_EQ(data.size(), 4u);
    for (const auto& [key, value] : data) EXPECT_EQ(describe(value), "int 49") << key;
}
