// The "method" command area through the API of a loaded project: definitions added, read, listed with their
// rights, changed and deleted, and "items.json" marked for its save.

#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/item_commands/testing/project_api_harness.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::kivo {
namespace {

using lumo::json;

json error_of(int code, const char* category, const char* message) {
    return {{"errc", code}, {"category", category}, {"message", message}};
}

const json method_not_found = error_of(4, "lumo:kivo:item", "method not found");

class MethodCommands : public ::testing::Test {
protected:
    MethodCommands()
        : h([](command_registry& r, std::function<std::shared_ptr<Project>()> find) {
              register_item_commands(r, [find](api::project_services&) { return find(); });
          }) {}

    static json method(const std::string& alias, json extra = json::object()) {
        json j = {{"alias", alias}, {"method_name", {{"node", alias + "()"}}}, {"server", "plc"}};
        j.update(extra);
        return j;
    }
    // Aliases of a list answer, and its count, as "count:a,b,".
    std::string listed(testing::harness_client& c, json parameter) {
        const auto r = c.call("method.list", parameter);
        EXPECT_EQ(r["error"], nullptr) << r.dump();
        std::string out = std::to_string(r["data"]["total_count"].get<std::int64_t>()) + ":";
        for (const auto& m : r["data"]["methods"]) out += m["alias"].get<std::string>() + ",";
        return out;
    }

    testing::project_api_harness h;
};

TEST_F(MethodCommands, AddGetAndDeleteRoundTrip) {
    auto& c = h.connect();
    // Without object identifier, access group and description; a well-formed "access" is checked and dropped.
    const auto added = c.call("method.add", method("start", {{"access", {{"ops", "rw"}}}}));
    ASSERT_EQ(added["error"], nullptr) << added.dump();
    EXPECT_EQ(added["data"], "start");
    EXPECT_EQ(c.call("method.add", method("start"))["error"], error_of(1, "lumo:kivo:item", "already exists"));

    const auto got = c.call("method.get", "start");
    EXPECT_EQ(got["data"], json({{"alias", "start"},
                                 {"method_name", {{"node", "start()"}, {"namespace", nullptr}}},
                                 {"object_name", {{"node", nullptr}, {"namespace", nullptr}}},
                                 {"server", "plc"},
                                 {"access", json::object()},
                                 {"access_group", nullptr},
                                 {"description", nullptr},
                                 {"flags", {{"auditable", false}}}}))
        << got.dump();

    // Malformed definitions store nothing: camelCase keys are not read, "access" must be an object.
    for (const json& bad :
         {json{{"alias", "x"}, {"methodName", {{"node", "x"}}}, {"server", "plc"}}, method("x", {{"access", "rw"}}),
          method("x", {{"flags", nullptr}}), method("x", {{"object_name", nullptr}}), json("x")}) {
        EXPECT_NE(c.call("method.add", bad)["error"], nullptr) << bad.dump();
    }
    EXPECT_EQ(c.call("method.get", "x")["error"], method_not_found);

    // The empty alias is a definition like any other, but "get" cannot tell it from none.
    ASSERT_EQ(c.call("method.add", method(""))["error"], nullptr);
    EXPECT_EQ(c.call("method.get", "")["error"], error_of(1, "lumo:kivo:api:method", "not found"));
    EXPECT_EQ(c.call("method.del", "")["error"], nullptr);
    EXPECT_EQ(c.call("method.del", "")["error"], method_not_found);
    EXPECT_EQ(c.call("method.del", "start")["error"], nullptr);
    EXPECT_EQ(c.call("method.get", "start")["error"], method_not_found);
}

TEST_F(MethodCommands, SetAppliesOnlyWhatIsGiven) {
    auto& c = h.connect();
    ASSERT_EQ(c.call("method.add", method("m", {{"object_name", {{"node", "obj"}}},
                                                {"access_group", "ops"},
                                                {"description", "text"},
                                                {"flags", {{"auditable", true}}}}))["error"],
              nullptr);
    const auto get = [&] { return c.call("method.get", "m")["data"]; };
    const json before = get();
    const struct {
        json change;
        const char* key;
        json expected;  // the member after the change
    } rows[] = {
        {json::object(), "description", "text"},
        {{{"object_name", nullptr}}, "object_name", {{"node", "obj"}, {"namespace", nullptr}}},
        {{{"flags", json::object()}}, "flags", {{"auditable", true}}},
        {{{"flags", {{"auditable", nullptr}}}}, "flags", {{"auditable", true}}},
        {{{"access_group", 5}}, "access_group", "5"},
        {{{"access_group", nullptr}}, "access_group", nullptr},
        {{{"description", true}}, "description", "true"},
        {{{"flags", {{"auditable", false}}}}, "flags", {{"auditable", false}}},
        {{{"server", ""}}, "server", ""},
        {{{"object_name", {{"node", nullptr}}}}, "object_name", {{"node", nullptr}, {"namespace", nullptr}}},
        {{{"method_name", {{"node", 7}, {"namespace", 2}}}}, "method_name", {{"node", 7}, {"namespace", 2}}},
    };
    json expected = before;
    for (const auto& row : rows) {
        json parameter = row.change;
        parameter["alias"] = "m";
        const auto r = c.call("method.set", parameter);
        ASSERT_EQ(r["error"], nullptr) << parameter.dump() << r.dump();
        expected[row.key] = row.expected;
        EXPECT_EQ(get(), expected) << parameter.dump();
    }
    // A failing change changes nothing.
    for (const json& bad :
         {json{{"alias", "m"}, {"description", json::object()}}, json{{"alias", "m"}, {"flags", nullptr}},
          json{{"alias", "m"}, {"access_group", {1}}}, json{{"description", "no alias"}}}) {
        EXPECT_NE(c.call("method.set", bad)["error"], nullptr) << bad.dump();
        EXPECT_EQ(get(), expected) << bad.dump();
    }
    EXPECT_EQ(c.call("method.set", {{"alias", "none"}})["error"], method_not_found);
}

TEST_F(MethodCommands, ListFillsRightsAndFiltersSortsAndPages) {
    h.project()->set_access_group_rights({{"ops", item_access_right_list::parse("ops:3")}});
    auto& c = h.connect();
    ASSERT_EQ(c.call("method.add", method("b", {{"access_group", "ops"}}))["error"], nullptr);
    ASSERT_EQ(c.call("method.add", method("a"))["error"], nullptr);
    ASSERT_EQ(c.call("method.add", method("c", {{"access_group", "ops"}}))["error"], nullptr);

    const auto all = c.call("method.list", json::object());
    ASSERT_EQ(all["data"]["methods"].size(), 3u) << all.dump();
    // Alias order; a definition's rights are its group's, or the project's default item access without one.
    EXPECT_EQ(all["data"]["methods"][0]["alias"], "a");
    const json every = {"read", "write", "lock"};
    EXPECT_EQ(all["data"]["methods"][0]["access"], json({{"admin", every}, {"all", every}}));
    EXPECT_EQ(all["data"]["methods"][1]["access"], json({{"ops", {"read", "write"}}}));

    const auto on = [](const char* column, const char* op, json value) {
        return json{{"filter",
                     {{"clauses",
                       {{{"column", column},
                         {"mode", "AND"},
                         {"clauses", {{{"operator", op}, {"value", std::move(value)}}}}}}}}}};
    };
    const struct {
        json parameter;
        std::string expected;
    } rows[] = {
        {{{"limit", 1}}, "3:a,"},
        {{{"offset", 5}}, "3:"},
        {{{"limit", -1}}, "3:a,b,"},
        {on("method_name", "=", "a()"), "0:"},
        {on("method_name", "!=", "a()"), "3:a,b,c,"},
        {on("server", "=", "plc"), "3:a,b,c,"},
        {on("alias", "=", "b"), "1:b,"},
        {{{"sort", {{{"column", "access_group"}, {"order", "ASC"}}}}, {"limit", 1}}, "3:a,"},
        {{{"sort", {{{"column", "alias"}, {"order", "DESC"}}}}}, "3:c,b,a,"},
        {{{"sort", {{{"column", "methodName"}, {"order", "DESC"}}}}}, "3:c,b,a,"},
    };
    for (const auto& row : rows) EXPECT_EQ(listed(c, row.parameter), row.expected) << row.parameter.dump();
    const auto last = c.call("method.list", {{"sort", {{{"column", "access_group"}, {"order", "DESC"}}}}});
    EXPECT_EQ(last["data"]["methods"][2]["alias"], "a");
    // Sorting by a column without order never fails.
    EXPECT_EQ(c.call("method.list", {{"sort", {{{"column", "flags"}, {"order", "ASC"}}}}})["data"]["total_count"], 3);
}

}  // namespace
}  // namespace lumo::kivo
