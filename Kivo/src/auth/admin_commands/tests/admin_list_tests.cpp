// user.list and usergroup.list in a project's tree, in process, over the real user-database realm: a project API
// manager with its command tree and a session whose frames a fake session captures.

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/admin_commands/admin_commands.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/user_commands/testing/api_fixtures.hpp>
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/test/temp_dir.hpp>

namespace {

namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using lumo::json;
namespace fixtures = lumo::kivo::testing;

using fixtures::fixture_project;

// A project whose realm "internal" holds five users and four groups.
class project_tree {
public:
    project_tree() {
        auto logger = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::null_sink_mt>());
        auth_ = fixtures::make_authentication_manager(logger, nullptr, dir_.path(), KIVO_PLUGIN_DIR);
        v2::config::store c;
        c.set("password.min_length", v2::io_value(8ll));
        const auto ec = fixtures::load_user_db_realm(*auth_, 256, 1, std::move(c));
        EXPECT_FALSE(ec) << ec.message();
        auto realm = auth_->find_realm("internal");
        struct person {
            const char* name;
            const char* first;
            const char* last;
            bool disabled;
        };
        for (const person& p : {person{"alice", "Alice", "Smith", false}, person{"Albert", "Albert", "Jones", true},
                                person{"bob", "Bob", "Smith", false}, person{"carol", "Carol", "Adams", true},
                                person{"dave", "Dave", "Jones", false}}) {
            user_properties props;
            props.first_name = p.first;
            props.last_name = p.last;
            props.description = std::string("user ") + p.name;
            props.disabled = p.disabled;
            run(realm->create_user(p.name, "Secret-pass-1", props));
        }
        for (const char* g : {"ops", "Ops", "operators", "admin"}) {
            group_properties props;
            props.description = std::string(g) == "admin" ? "" : "field";
            run(realm->create_group(g, props));
        }
        const auto ops = run(realm->get_group_data_by_name("ops")).guid();
        const auto admin = run(realm->get_group_data_by_name("admin")).guid();
        run(realm->assign_group_to_group(admin, {ops}));

        store_ = std::make_unique<sqlite_userdata_storage>(dir_.path() / "userdata.sqlite", logger);
        admin_scope scope{[this] { return auth_.get(); }, [this] { return store_.get(); },
                          [this] { return std::static_pointer_cast<records::record_sink>(audit_); }};
        register_admin_commands(registry_, {}, [scope](api::project_services&) { return scope; });
        project_ = std::make_shared<fixture_project>();
        project_->manager = std::make_shared<api::api_manager>(
            logger, pool_.get_executor(), std::static_pointer_cast<api::project_services>(project_));
        build_project_command_tree(registry_, *project_, *project_->manager);
        project_->manager->tree().allow_all(api::command_path(""));
        client_ = fixtures::attach_client(
            std::make_shared<client_context>(nullptr, std::static_pointer_cast<client_project>(project_)));
    }
    ~project_tree() {
        client_.reset();
        project_->manager->shutdown();
        pool_.join();
    }

    json call(std::string_view cmd, const json& data) { return client_->call(cmd, data); }

    std::vector<records::log_record> audits() const { return audit_->records(); }
    authentication_manager& auth() { return *auth_; }
    authentication_realm& realm() { return *auth_->find_realm("internal"); }
    sqlite_userdata_storage& store() { return *store_; }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(pool_, std::move(op), boost::asio::use_future).get();
    }

private:
    lumo::test::temp_dir dir_{"kivo_admin_lists_"};
    boost::asio::thread_pool pool_{4};
    std::unique_ptr<authentication_manager> auth_;
    std::unique_ptr<sqlite_userdata_storage> store_;
    std::shared_ptr<records::memory_record_sink> audit_ = std::make_shared<records::memory_record_sink>();
    command_registry registry_;
    std::shared_ptr<fixture_project> project_;
    std::unique_ptr<fixtures::api_client> client_;
};

// "names/total" of a list answer, or "category:errc" of a failure.
std::string outcome(const json& frame, const char* list, const char* key) {
    if (!frame.is_object()) return "no answer";
    if (!frame["error"].is_null())
        return frame["error"]["category"].get<std::string>() + ":" + std::to_string(frame["error"]["errc"].get<int>());
    std::string out;
    for (const auto& e : frame["data"][list]) out += (out.empty() ? "" : ",") + e[key].get<std::string>();
    return out + "/" + std::to_string(frame["data"]["total_count"].get<std::int64_t>());
}

// A filter of one column filter with one clause.
std::string where(const char* column, const char* op, const char* value) {
    return std::string(R"("filter":{"clauses":[{"column":")") + column + R"(","mode":"AND","clauses":[{"operator":")" +
           op + R"(","value":)" + value + "}]}]}";
}

struct list_row {
    const char* name;
    std::string request;  // the members of "data"
    const char* expected;
};

TEST(AdminLists, UserListFiltersSortsAndPages) {
    project_tree p;
    const std::string by_name = R"("sort":[{"column":"username","order":"ASC"}])";
    const list_row rows[] = {
        {"sorted by name", by_name, "Albert,alice,bob,carol,dave/5"},
        {"page", by_name + R"(,"offset":2,"limit":2)", "bob,carol/5"},
        {"offset past the end", by_name + R"(,"offset":5)", "/5"},
        {"negative offset, negative limit", by_name + R"(,"offset":-3,"limit":-2)", "Albert,alice,bob/5"},
        {"limit 0", R"("limit":0)", "/5"},
        {"like ignores case", by_name + "," + where("username", "like", R"("a%")"), "Albert,alice/2"},
        {"flag against a number", by_name + "," + where("deactivated", "=", "1"), "Albert,carol/2"},
        {"number against text", where("username", "=", "5"), "/0"},
        {"unknown column", where("nickname", "!=", R"("x")"), "/0"},
        {"unknown column beside a match in OR",
         R"("filter":{"mode":"OR","clauses":[{"column":"nickname","mode":"AND","clauses":[{"operator":"!=","value":"x"}]},)"
         R"({"column":"comment","mode":"AND","clauses":[{"operator":"=","value":"user bob"}]}]})",
         "bob/1"},
        {"two sort keys", R"("sort":[{"column":"last_name","order":"DESC"},{"column":"first_name","order":"ASC"}])",
         "alice,bob,Albert,dave,carol/5"},
        {"qualified name", R"("sort":[{"column":"id","order":"DESC"}],"limit":1)", "dave/5"},
        {"unknown realm", R"("realm":"plant")", "lumo:kivo:authentication_manager:1"},
        {"named realm", R"("realm":"internal","limit":0)", "/5"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome(p.call("user.list", json::parse("{" + r.request + "}")), "users", "username"), r.expected);
    }
    // Each listed user in the full record form.
    const json one = p.call("user.list", json::parse("{" + where("id", "=", R"("$<internal>:bob")") + "}"));
    ASSERT_EQ(one["data"]["users"].size(), 1u) << one.dump();
    EXPECT_EQ(one["data"]["users"][0]["last_name"], "Smith");
    EXPECT_EQ(one["data"]["users"][0]["realm"], "internal");
    EXPECT_TRUE(one["data"]["users"][0].contains("password_is_expired"));
    // A malformed list parameter is refused before any realm is asked.
    EXPECT_FALSE(p.call("user.list", json::parse(R"({"limit":"ten"})"))["error"].is_null());
}

TEST(AdminLists, GroupListFiltersSortsAndPages) {
    project_tree p;
    const std::string by_group = R"("sort":[{"column":"groupname","order":"ASC"}])";
    const list_row rows[] = {
        {"byte order", by_group, "Ops,admin,operators,ops/4"},
        {"descending", R"("sort":[{"column":"groupname","order":"DESC"}])", "ops,operators,admin,Ops/4"},
        {"like ignores case", by_group + "," + where("groupname", "like", R"("op_")"), "Ops,ops/2"},
        {"comment reads the description", where("comment", "=", R"("")"), "admin/1"},
        {"no such column", where("realm", "!=", R"("x")"), "/0"},
        {"page", by_group + R"(,"offset":1,"limit":-1)", "admin,operators/4"},
        {"unknown realm", R"("realm":"plant")", "lumo:kivo:api:usergroup:3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome(p.call("usergroup.list", json::parse("{" + r.request + "}")), "usergroups", "groupname"),
                  r.expected);
    }
    const json admin = p.call("usergroup.list", json::parse("{" + where("id", "=", R"("$<internal>:admin")") + "}"));
    ASSERT_EQ(admin["data"]["usergroups"].size(), 1u) << admin.dump();
    EXPECT_EQ(admin["data"]["usergroups"][0]["member_groups"], json::array({"ops"}));
    EXPECT_EQ(admin["data"]["usergroups"][0]["description"], "");
}

std::vector<std::string> group_names(project_tree& p, const char* user) {
    std::vector<std::string> out;
    for (const auto& g : p.run(p.realm().get_user_by_name(user, false)).groups) out.push_back(g.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AdminUsers, SetChangesTheUserAndAuditsWithoutThePassword) {
    project_tree p;
    const auto error = [&](const char* request) {
        const json frame = p.call("user.set", json::parse(request));
        return frame["error"].is_null() ? std::string()
                                        : frame["error"]["category"].get<std::string>() + ":" +
                                              std::to_string(frame["error"]["errc"].get<int>());
    };
    // Refused before any realm is asked, or for a realm that is not there.
    EXPECT_EQ(error(R"({"username":"alice","password_expiry_duration":3651})"), "lumo:kivo:api:user:4");
    EXPECT_EQ(error(R"({"username":"alice","realm":""})"), "lumo:kivo:api:user:7");
    // An unknown group fails the command before the user is changed.
    EXPECT_FALSE(error(R"({"username":"alice","comment":"x","groups":["nope"]})").empty());
    EXPECT_TRUE(p.audits().empty());

    // Only the name: an audit whose two pictures are equal.
    ASSERT_EQ(error(R"({"username":"alice"})"), "");
    ASSERT_EQ(p.audits().size(), 1u);
    EXPECT_EQ(p.audits()[0].data["oldObject"], p.audits()[0].data["newObject"]);
    EXPECT_EQ(p.audits()[0].data["configStoreChangedKeys"], json::array());
    EXPECT_EQ(p.audits()[0].data["oldObject"]["description"], "user alice");

    ASSERT_EQ(error(R"({"username":"alice","password":"Brand-new-secret-7","first_name":null,"comment":"",
                        "locale_id":"","auto_logout_duration":null,"password_expiry_duration":-1,
                        "groups":["ops","admin"],"data":{"a":1,"b":"x"}})"),
              "");
    EXPECT_EQ(group_names(p, "alice"), (std::vector<std::string>{"admin", "ops"}));
    // The realm took the new password.
    EXPECT_TRUE(p.run(p.auth().authenticate("alice", "Brand-new-secret-7", "", false)).authenticated);
    ASSERT_EQ(error(R"({"username":"alice","groups":["ops"],"data":{"b":null},"disabled":true})"), "");
    EXPECT_EQ(group_names(p, "alice"), (std::vector<std::string>{"ops"}));
    std::error_code e;
    const auto stored = p.store().load_user_data(p.run(p.realm().get_user_by_name("alice", false)).guid, e);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored.contains("a"));

    const auto records = p.audits();
    ASSERT_EQ(records.size(), 3u);
    const json& changed = records[1].data;
    EXPECT_EQ(records[1].type, "user");
    EXPECT_EQ(records[1].sub_type, "modify");
    EXPECT_EQ(changed["configStoreChangedKeys"], json::array({"password"}));
    EXPECT_EQ(changed["oldObject"]["firstName"], "Alice");
    EXPECT_EQ(changed["newObject"]["firstName"], nullptr);
    EXPECT_EQ(changed["newObject"]["description"], nullptr);
    EXPECT_EQ(changed["newObject"]["locale"], nullptr);
    EXPECT_EQ(changed["newObject"]["autoLogoutDuration"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(changed["newObject"]["passwordExpiryDuration"], -86400);
    EXPECT_EQ(changed["newObject"]["groups"].size(), 2u);
    EXPECT_EQ(changed["newObject"]["data"], json::parse(R"({"a":1,"b":"x"})"));
    EXPECT_EQ(records[2].data["newObject"]["data"], json::parse(R"({"a":1})"));
    EXPECT_EQ(records[2].data["newObject"]["disabled"], true);
    for (const auto& r : records) EXPECT_EQ(r.data.dump().find("Brand-new-secret-7"), std::string::npos);
}

TEST(AdminUsers, DeleteRemovesTheUserAndItsDataWithOneAudit) {
    project_tree p;
    ASSERT_TRUE(p.call("user.set", json::parse(R"({"username":"bob","data":{"k":"v"}})"))["error"].is_null());
    const auto bob = p.run(p.realm().get_user_by_name("bob", false)).guid;
    const auto before = p.audits().size();

    for (const char* refused : {R"("$<plant>:bob")", R"({"username":"bob","realm":""})"}) {
        const json frame = p.call("user.del", json::parse(refused));
        EXPECT_EQ(frame["error"]["category"], "lumo:kivo:authentication_manager") << refused;
    }
    EXPECT_FALSE(p.call("user.del", json::parse(R"("nobody")"))["error"].is_null());
    EXPECT_EQ(p.audits().size(), before);

    ASSERT_TRUE(p.call("user.del", json::parse(R"("$<internal>:bob")"))["error"].is_null());
    EXPECT_EQ(outcome(p.call("user.list", json::parse(R"({"sort":[{"column":"username","order":"ASC"}]})")), "users",
                      "username"),
              "Albert,alice,carol,dave/4");
    std::error_code e;
    EXPECT_TRUE(p.store().load_user_data(bob, e).empty());
    const auto records = p.audits();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().sub_type, "delete");
    const json& deleted = records.back().data["deletedObjects"];
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["username"], "bob");
    EXPECT_EQ(deleted[0]["data"], json::parse(R"({"k":"v"})"));
    EXPECT_EQ(deleted[0]["middleName"], nullptr);
    EXPECT_TRUE(deleted[0]["autoLogoutDuration"].is_number());
}

TEST(AdminGroups, GetAcrossRealmsAndDeleteWithItsData) {
    project_tree p;
    const auto answer = [&](const char* cmd, const char* request) {
        const json frame = p.call(cmd, json::parse(request));
        if (!frame["error"].is_null())
            return frame["error"]["category"].get<std::string>() + ":" +
                   std::to_string(frame["error"]["errc"].get<int>());
        return frame["data"].is_object() && frame["data"].contains("groupname")
                   ? frame["data"]["groupname"].get<std::string>() + "=" + frame["data"]["member_groups"].dump()
                   : std::string("ok");
    };
    struct row {
        const char* command;
        const char* request;
        const char* expected;
    };
    const row rows[] = {
        {"usergroup.get", R"("ops")", "ops=[]"},
        {"usergroup.get", R"("$<internal>:admin")", R"(admin=["ops"])"},
        {"usergroup.get", R"({"groupname":"Ops","realm":"internal"})", "Ops=[]"},
        {"usergroup.get", R"("$<plant>:ops")", "lumo:kivo:authentication_manager:1"},
        {"usergroup.get", R"("nope")", "lumo:kivo:api:usergroup:1"},
        {"usergroup.get", R"("")", "lumo:kivo:api:usergroup:1"},
        {"usergroup.get", R"({"guid":"ffffffff-ffff-ffff-ffff-ffffffffffff"})", "lumo:kivo:api:usergroup:1"},
        {"usergroup.del", R"("$<plant>:admin")", "lumo:kivo:authentication_manager:1"},
        {"usergroup.del", R"({"groupname":"admin","realm":""})", "lumo:kivo:authentication_manager:1"},
    };
    for (const auto& r : rows) EXPECT_EQ(answer(r.command, r.request), r.expected) << r.command << " " << r.request;
    EXPECT_TRUE(p.audits().empty());

    const auto admin = p.run(p.realm().get_group_data_by_name("admin")).guid();
    const auto ops = p.run(p.realm().get_group_data_by_name("ops")).guid();
    std::error_code e;
    p.store().add_realm_group("internal", admin, e);
    p.store().set_group_value(admin, "start_page", v2::io_value(std::string("plant")), 5, e);
    ASSERT_FALSE(e) << e.message();

    EXPECT_EQ(answer("usergroup.del", R"("admin")"), "ok");
    EXPECT_EQ(answer("usergroup.get", R"("admin")"), "lumo:kivo:api:usergroup:1");
    EXPECT_TRUE(p.store().load_group_entries(admin, e).empty());
    const auto records = p.audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, "usergroup");
    EXPECT_EQ(records[0].sub_type, "delete");
    const std::string ops_text(ops.str().c_str(), ops.str().size());
    EXPECT_EQ(records[0].data, json::parse(R"({"deletedObjects":[{"data":{"start_page":{"priority":5,"value":"plant"}},
        "description":null,"groupname":"admin","memberGroups":[")" +
                                           ops_text + R"("],"realm":"internal"}],"version":0})"));
}

TEST(AdminGroups, SetChangesDescriptionMembersAndDataWithTheAuditPictures) {
    project_tree p;
    const auto guid_of = [&](const char* name) { return p.run(p.realm().get_group_data_by_name(name)).guid(); };
    const auto text = [](const v2::guid& g) { return std::string(g.str().c_str(), g.str().size()); };
    const auto members = [&](const char* name) {
        std::vector<std::string> out;
        const auto record = p.run(p.realm().get_group_data_by_name(name));
        for (const auto& m : record.members()) out.push_back(text(m));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto error_of = [](const json& frame) {
        return frame["error"].is_null() ? std::string("ok")
                                        : frame["error"]["category"].get<std::string>() + ":" +
                                              std::to_string(frame["error"]["errc"].get<int>());
    };
    const auto admin = guid_of("admin"), ops = guid_of("ops"), big_ops = guid_of("Ops"),
               operators = guid_of("operators");

    // Failures before any change: no audit, the group as it was.
    EXPECT_EQ(error_of(p.call("usergroup.set", {{"groupname", "admin"}, {"realm", "plant"}})),
              "lumo:kivo:authentication_manager:1");
    EXPECT_NE(error_of(p.call("usergroup.set", {{"groupname", "nobody"}})), "ok");
    EXPECT_NE(error_of(p.call("usergroup.set",
                              {{"groupname", "admin"}, {"member_groups", {"ops", "ghost"}}, {"comment", "changed"}})),
              "ok");
    EXPECT_NE(error_of(p.call("usergroup.set", {{"groupname", "admin"}, {"data", 5}})), "ok");
    EXPECT_TRUE(p.audits().empty());
    EXPECT_EQ(members("admin"), std::vector<std::string>{text(ops)});
    EXPECT_EQ(p.run(p.realm().get_group_data_by_name("admin")).description(), "");

    // Only the name: nothing changes, old and new pictures are equal.
    EXPECT_EQ(error_of(p.call("usergroup.set", {{"groupname", "admin"}})), "ok");
    ASSERT_EQ(p.audits().size(), 1u);
    EXPECT_EQ(p.audits()[0].sub_type, "modify");
    EXPECT_EQ(p.audits()[0].data["oldObject"], p.audits()[0].data["newObject"]);
    EXPECT_EQ(p.audits()[0].data["version"], 0);

    // Members {ops} -> {Ops, operators}; a number as description; one data entry.
    EXPECT_EQ(error_of(p.call("usergroup.set",
                              json::parse(R"({"groupname":"admin","member_groups":["operators","Ops"],"comment":42,
                                              "data":{"start":{"value":"plant","priority":3},"gone":null}})"))),
              "ok");
    auto expected = std::vector<std::string>{text(big_ops), text(operators)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members("admin"), expected);
    EXPECT_EQ(p.run(p.realm().get_group_data_by_name("admin")).description(), "42");
    std::error_code e;
    auto stored = p.store().load_group_entries(admin, e);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored["start"].priority, 3);
    auto record = p.audits().back().data;
    EXPECT_EQ(record["oldObject"]["memberGroups"], json::array({text(ops)}));
    EXPECT_EQ(record["oldObject"]["description"], nullptr);
    EXPECT_EQ(record["oldObject"]["data"], json::object());
    std::vector<v2::guid> sorted{big_ops, operators};
    // Ascending by the first eight bytes read as a little-endian number, then the last eight.
    std::sort(sorted.begin(), sorted.end(), [](const v2::guid& a, const v2::guid& b) {
        const auto key = [](const v2::guid& g) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
            std::uint64_t first = 0, second = 0;
            for (int i = 7; i >= 0; --i) first = (first << 8) | bytes[i];
            for (int i = 15; i >= 8; --i) second = (second << 8) | bytes[i];
            return std::pair(first, second);
        };
        return key(a) < key(b);
    });
    EXPECT_EQ(record["newObject"]["memberGroups"], json::array({text(sorted[0]), text(sorted[1])}));
    EXPECT_EQ(record["newObject"]["description"], "42");
    EXPECT_EQ(record["newObject"]["data"], json::parse(R"({"start":{"priority":3,"value":"plant"}})"));
    EXPECT_EQ(record["newObject"]["groupname"], "admin");
    EXPECT_EQ(record["newObject"]["realm"], "internal");

    // Null clears the description and removes the key; an empty list removes every member group.
    EXPECT_EQ(error_of(p.call("usergroup.set", json::parse(R"({"groupname":"admin","member_groups":[],
                                                               "comment":null,"data":{"start":null}})"))),
              "ok");
    EXPECT_TRUE(members("admin").empty());
    EXPECT_EQ(p.run(p.realm().get_group_data_by_name("admin")).description(), "");
    EXPECT_TRUE(p.store().load_group_entries(admin, e).empty());
    record = p.audits().back().data;
    EXPECT_EQ(record["oldObject"]["description"], "42");
    EXPECT_EQ(record["newObject"]["description"], nullptr);
    EXPECT_EQ(record["newObject"]["memberGroups"], json::array());
    EXPECT_EQ(record["newObject"]["data"], json::object());
    EXPECT_EQ(p.audits().size(), 3u);
}

}  // namespace
