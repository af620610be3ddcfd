// The "item" command area through the API of a project loaded from a folder: its simulation source "Internal",
// a fake plug-in source "plc", and the item configuration with its debounced save.

#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/item_commands/testing/project_api_harness.hpp>
#include <lumo/kivo/simulation/var_server.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

namespace lumo::kivo {
namespace {

using lumo::json;
using namespace std::chrono_literals;
namespace sdk = lumo::iosdk::v2;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

[[maybe_unused]] json error_of(int code, const char* category, const char* message) {
    return {{"errc", code}, {"category", category}, {"message", message}};
}

class ItemCommands : public ::testing::Test {
protected:
    ItemCommands()
        : h([this](command_registry& r, std::function<std::shared_ptr<Project>()> find) {
              register_item_commands(
                  r, [find](api::project_services&) { return find(); }, [this](Project&) { return purge_targets; });
          }) {
        fake = io_test::fake_extension::create(io_test::all_features);
        const auto& server = h.project()->io_server();
        server->add_source(server->make_source("plc", fake));
        fake->set_connectivity(sdk::connectivity_state::connected);
        fake->flush();
    }
    ~ItemCommands() override { fake->flush(); }

    // An item of the fake source with the given extra members.
    static json plc_item(const std::string& alias, json extra = json::object()) {
        json j = {{"alias", alias}, {"name", {{"node", alias}}}, {"server", "plc"}, {"interval", 100}};
        j.update(extra);
        return j;
    }
    static json sim_item(const std::string& alias, json simulation, json extra = json::object()) {
        json j = {{"alias", alias},
                  {"name", {{"node", alias}}},
                  {"server", "Internal"},
                  {"interval", 50},
                  {"simulation", std::move(simulation)}};
        j.update(extra);
        return j;
    }
    const simulation_t* stored_simulation(const std::string& node) {
        std::lock_guard lock(h.project()->item_config()->mutex);
        for (const auto& s : h.project()->item_config()->config.simulation_variables)
            if (s.plc_identifier == sdk::plc_identifier(node)) {
                last_simulation = s;
                return &last_simulation;
            }
        return nullptr;
    }
    std::size_t item_count() {
        std::lock_guard lock(h.project()->item_config()->mutex);
        return h.project()->item_config()->config.items.size();
    }

    item_purge_targets purge_targets;
    testing::project_api_harness h;
    io_test::fake_extension::ptr fake;
    simulation_t last_simulation;
};

TEST_F(ItemCommands, AddOnTheSimulationSourceBringsTheVariableToLifeAndIoReadReturnsItsValue) {
    auto& c = h.connect();
    const auto added = c.call(
        "item.add", sim_item("level", {{"type", "i32"}, {"function", "storage"}, {"param", nullptr}, {"value", 42}}));
    ASSERT_EQ(added["error"], nullptr) << added.dump();
    EXPECT_EQ(added["data"], "level");

    const auto read = c.call("io.read", json::array({"level"}));
    EXPECT_EQ(read["data"], json({{"level", 42}})) << read.dump();

    const auto got = c.call("item.get", "level");
    ASSERT_EQ(got["error"], nullptr) << got.dump();
    EXPECT_EQ(got["data"]["simulation"], json({{"type", "i32"},
                                               {"function", "storage"},
                                               {"param", ""},
                                               {"min", nullptr},
                                               {"max", nullptr},
                                               {"value", 42},
                                               {"persistent", false}}));
    const auto* stored = stored_simulation("level");
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(stored->limits.has_value());
    EXPECT_EQ(stored->limits->lower, simulation_t::bound_value(std::int64_t{-2147483648}));

    // The change reaches "items.json" after the debounce.
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(h.folder() / "config" / "items.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"level\"") != std::string::npos;
    }));
}

TEST_F(ItemCommands, ColumnsRoundTripThroughAddAndGet) {
    auto& c = h.connect();
    const struct {
        json in;
        json out;  // members of the item.get answer
    } rows[] = {
        {{{"min", 0}, {"max", 100}}, {{"min", 0}, {"max", 100}, {"warn_enable", false}}},
        {{{"min", 0}}, {{"min", nullptr}, {"max", nullptr}}},
        {{{"min", 0}, {"max", nullptr}}, {{"min", nullptr}, {"max", nullptr}}},
        {{{"min", 0}, {"max", "Tank2"}}, {{"min", 0}, {"max", "Tank2"}}},
        {{{"min", true}, {"max", 1.5}}, {{"min", "1"}, {"max", 1.5}}},
        {{{"warn_min", -1}, {"warn_max", 2}}, {{"warn_min", -1}, {"warn_enable", true}, {"prewarn_enable", false}}},
        {{{"warn_enable", true}}, {{"warn_enable", false}, {"warn_min", nullptr}}},
        {{{"tolerance_upper", 5}}, {{"tolerance_upper", 5}, {"tolerance_lower", nullptr}}},
        {{{"update_param", "a,b"}}, {{"update_function", nullptr}, {"update_param", nullptr}}},
        {{{"update_function", "copy"}}, {{"update_function", "copy"}, {"update_param", ""}}},
        {{{"update_function", "nop"}, {"update_param", "x"}}, {{"update_function", "noop"}, {"update_param", "x"}}},
        {{{"digits", 2}}, {{"digits", 2}}},
        {{{"digits", -1}}, {{"digits", nullptr}}},
        {{{"digits", 2.5}}, {{"digits", nullptr}}},
        {{{"digits", "2"}}, {{"digits", nullptr}}},
        {{{"unit", 3}}, {{"unit", 3}}},
        {{{"unit", true}}, {{"unit", "1"}}},
        {{{"unit", nullptr}}, {{"unit", nullptr}}},
        {{{"label", 5}}, {{"label", "5"}}},
        {{{"label", 2.5}}, {{"label", "2.500000"}}},
        {{{"accessGroup", "ops"}, {"toleranceLower", 1}}, {{"access_group", nullptr}, {"tolerance_lower", nullptr}}},
        {{{"step", 2.5}, {"recorder_threshold", "x"}}, {{"step", 2.5}, {"recorder_threshold", "x"}}},
        {{{"property_path", "a.b[1]"}, {"description", "d"}}, {{"property_path", "a.b[1]"}, {"description", "d"}}},
        {{{"attributes", {{"color", "red"}, {"n", 3}}}, {"discrete", true}, {"auditable", true}},
         {{"attributes", {{"color", "red"}, {"n", 3}}}, {"discrete", true}, {"auditable", true}}},
        {json::object(),
         {{"name", {{"namespace", nullptr}, {"node", "i24"}}},
          {"server", "plc"},
          {"interval", 100},
          {"step", nullptr},
          {"transform", nullptr},
          {"data_type", nullptr},
          {"simulation", nullptr}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto alias = "i" + std::to_string(n++);
        const auto added = c.call("item.add", plc_item(alias, row.in));
        ASSERT_EQ(added["error"], nullptr) << row.in.dump() << added.dump();
        const auto got = c.call("item.get", alias);
        ASSERT_EQ(got["error"], nullptr) << got.dump();
        for (const auto& [key, value] : row.out.items())
            EXPECT_EQ(got["data"][key], value) << row.in.dump() << " " << key << ": " << got["data"].dump();
    }
}

TEST_F(ItemCommands, RefusedAddsStoreNothing) {
    auto& c = h.connect();
    ASSERT_EQ(c.call("item.add", plc_item("taken"))["error"], nullptr);
    const json storage = {{"type", "u8"}, {"function", "storage"}, {"param", nullptr}};
    const auto api = [](int code, const char* message) { return error_of(code, "lumo:kivo:api:item", message); };
    const auto item = [](int code, const char* message) { return error_of(code, "lumo:kivo:item", message); };
    const struct {
        json request;
        json error;
    } rows[] = {
        {sim_item("x", storage, {{"server", "nowhere"}}), api(9, "source not found")},
        {plc_item("x", {{"server", "Internal"}}), api(8, "missing simulation configuration")},
        {sim_item("x", nullptr), api(8, "missing simulation configuration")},
        {plc_item("x", {{"simulation", storage}}), api(7, "unexpected simulation configuration")},
        {sim_item("x", storage, {{"property_path", ""}}), item(8, "invalid property path")},
        {sim_item("x", storage, {{"property_path", "["}}), item(8, "invalid property path")},
        {sim_item("x", storage, {{"property_path", "a[x"}}), item(8, "invalid property path")},
        {plc_item("x", {{"property_path", 5}}), item(8, "invalid property path")},
        {sim_item("taken", storage), item(1, "already exists")},
        {sim_item("x", storage, {{"unit", 18446744073709551615ull}}), nullptr},  // conversion error: an exception
    };
    for (const auto& row : rows) {
        const auto r = c.call("item.add", row.request);
        if (row.error.is_null())
            EXPECT_NE(r["error"], nullptr) << row.request.dump();
        else
            EXPECT_EQ(r["error"], row.error) << row.request.dump();
        EXPECT_EQ(item_count(), 1u) << row.request.dump();
        EXPECT_EQ(stored_simulation("x"), nullptr) << row.request.dump();
        EXPECT_EQ(stored_simulation("taken"), nullptr) << row.request.dump();
    }
    json no_interval = plc_item("y");
    no_interval.erase("interval");
    EXPECT_NE(c.call("item.add", no_interval)["error"], nullptr);
    // The identifier refused above is free: the retry under a new alias succeeds.
    const auto retry = c.call("item.add", sim_item("x", storage, {{"name", {{"node", "taken"}}}}));
    EXPECT_EQ(retry["error"], nullptr) << retry.dump();
}

TEST_F(ItemCommands, SetKeepsSimulationDefinitionsAndVariablesInStep) {
    auto& c = h.connect();
    const json counter = {{"type", "u8"}, {"function", "inc"}, {"param", "2"}, {"value", 7}, {"persistent", true}};
    const auto invalid_server = error_of(4, "lumo:kivo:api:item", "invalid simulation server");
    const auto simulation = simulation_of(*h.project());
    ASSERT_TRUE(simulation);
    enum class start { simulated, plain };
    const struct {
        start initial;
        json change;
        json error;
        bool old_definition, new_definition;  // simulation definitions of the old and of the new identifier
    } rows[] = {
        {start::simulated, json::object(), nullptr, true, false},
        {start::simulated, {{"server", "Internal"}}, invalid_server, true, false},
        {start::simulated, {{"interval", 500}}, nullptr, true, false},
        {start::simulated, {{"name", {{"node", "moved"}}}}, nullptr, false, true},
        {start::simulated, {{"server", "plc"}}, nullptr, false, false},
        {start::simulated,
         {{"interval", 500}, {"property_path", "["}},
         error_of(8, "lumo:kivo:item", "invalid property path"),
         true,
         false},
        {start::plain, {{"simulation", counter}}, nullptr, false, false},
        {start::plain, {{"server", "plc"}, {"simulation", counter}}, invalid_server, false, false},
        {start::plain, {{"server", "Internal"}}, invalid_server, false, false},
        {start::plain, {{"server", "Internal"}, {"simulation", counter}}, nullptr, true, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto alias = "s" + std::to_string(n++);
        const auto moved = alias + "moved";
        const auto added =
            c.call("item.add", row.initial == start::simulated ? sim_item(alias, counter) : plc_item(alias));
        ASSERT_EQ(added["error"], nullptr) << added.dump();
        json change = row.change;
        change["alias"] = alias;
        if (change.contains("name")) change["name"]["node"] = moved;
        const auto r = c.call("item.set", change);
        EXPECT_EQ(r["error"], row.error) << change.dump() << r.dump();
        const std::string context = change.dump();
        EXPECT_EQ(stored_simulation(alias) != nullptr, row.old_definition) << context;
        EXPECT_EQ(simulation->find_variable(sdk::plc_identifier(alias)) != nullptr, row.old_definition) << context;
        EXPECT_EQ(stored_simulation(moved) != nullptr, row.new_definition) << context;
        EXPECT_EQ(simulation->find_variable(sdk::plc_identifier(moved)) != nullptr, row.new_definition) << context;
        const auto got = c.call("item.get", alias);
        if (row.old_definition || row.new_definition) {
            // The variable keeps its function, arguments, configured value and persistence.
            const auto& sim = got["data"]["simulation"];
            EXPECT_EQ(sim["function"], "increment") << context << got.dump();
            EXPECT_EQ(sim["value"], 7) << context;
            EXPECT_EQ(sim["persistent"], true) << context;
        }
        if (row.change.contains("interval") && row.error.is_null()) {
            EXPECT_EQ(got["data"]["interval"], 500);
            EXPECT_EQ(stored_simulation(alias)->interval, std::chrono::milliseconds(500));
        }
        if (!row.error.is_null() && row.initial == start::simulated) {
            EXPECT_EQ(stored_simulation(alias)->interval, std::chrono::milliseconds(50)) << context;
        }
    }
}

TEST_F(ItemCommands, DelPurgesEveryReferenceInOrder) {
    struct recorder final : item_reference_holder {
        recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
        void purge_item(std::string_view alias) override { log.push_back(name + ":" + std::string(alias)); }
        std::vector<std::string>& log;
        std::string name;
    };
    std::vector<std::string> log;
    const auto make = [&](const char* name) { return std::make_shared<recorder>(log, name); };
    purge_targets = {make("recorder configurations"),
                     make("event alarms"),
                     make("statements"),
                     make("running recorders"),
                     make("events"),
                     make("recipes"),
                     make("trends")};
    auto& c = h.connect();
    ASSERT_EQ(
        c.call("item.add", sim_item("gone", {{"type", "i16"}, {"function", "storage"}, {"param", nullptr}}))["error"],
        nullptr);
    ASSERT_EQ(c.call("item.add", plc_item("kept"))["error"], nullptr);

    EXPECT_EQ(c.call("item.del", "missing")["error"], error_of(2, "lumo:kivo:item", "item not found"));
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(c.call("item.del", "gone")["error"], nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"recorder configurations:gone", "event alarms:gone", "statements:gone",
                                             "running recorders:gone", "events:gone", "recipes:gone", "trends:gone"}));
    EXPECT_EQ(stored_simulation("gone"), nullptr);
    EXPECT_EQ(simulation_of(*h.project())->find_variable(sdk::plc_identifier("gone")), nullptr);
    EXPECT_EQ(c.call("item.get", "gone")["error"], error_of(2, "lumo:kivo:item", "item not found"));
    EXPECT_EQ(item_count(), 1u);
}

class ItemList : public ItemCommands {
protected:
    void define(std::string alias, std::string source, std::function<void(item_t&)> edit = {}) {
        item_t d;
        d.alias = alias;
        d.plc_identifier = sdk::plc_identifier(alias);
        d.io_source = std::move(source);
        d.interval = std::chrono::milliseconds(100);
        if (edit) edit(d);
        std::lock_guard lock(h.project()->item_config()->mutex);
        h.project()->item_config()->config.items.insert(std::move(d));
    }
    // Every fragment of one item.list request.
    std::vector<json> list(testing::harness_client& c, const json& parameter) {
        const auto first = c.call("item.list", parameter);
        std::vector<json> fragments{first};
        const auto id = first["id"];
        bool more = first["fragmented"] == true;
        for (std::size_t seen = 0; more;) {
            EXPECT_TRUE(eventually([&] {
                std::size_t count = 0;
                for (const auto& f : c.frames_of("item.list"))
                    if (f["id"] == id) ++count;
                return count > fragments.size();
            }));
            std::vector<json> same;
            for (auto& f : c.frames_of("item.list"))
                if (f["id"] == id) same.push_back(std::move(f));
            if (same.size() <= fragments.size()) break;
            fragments.push_back(same[fragments.size()]);
            more = fragments.back()["fragmented"] == true;
            if (++seen > 1000) break;
        }
        return fragments;
    }
    static std::vector<std::string> aliases(const json& fragment) {
        std::vector<std::string> out;
        for (const auto& e : fragment["data"]["items"]) out.push_back(e["alias"]);
        return out;
    }
};

TEST_F(ItemList, FragmentsOfAThousandEachCarryTheTotal) {
    for (int i = 0; i < 2500; ++i) define(fmt::format("t{:04}", i), "plc");
    auto& c = h.connect();
    const auto fragments = list(c, json::object());
    ASSERT_EQ(fragments.size(), 3u);
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fragments[i]["data"]["total_count"], 2500);
        EXPECT_EQ(fragments[i]["data"]["items"].size(), sizes[i]);
        EXPECT_EQ(fragments[i]["fragmented"], i < 2);
    }
    EXPECT_EQ(fragments[2]["data"]["items"].back()["alias"], "t2499");
}

TEST_F(ItemList, FilterSortAndWindow) {
    define("Tank10", "plc", [](item_t& d) { d.label = "b"; });
    define("Tank2", "plc", [](item_t& d) {
        d.flags.discrete = true;
        d.attributes["zone"] = sdk::io_value("north");
    });
    define("Tank", "Internal", [](item_t& d) { d.label = "a"; });
    define("pump", "plc", [](item_t& d) {
        d.flags.discrete = true;
        d.attributes["zone"] = sdk::io_value("south");
    });
    define("valve", "Internal");
    const auto filter = [](json column, const char* op, json value, json extra = json::object()) {
        json f = {{"column", std::move(column)},
                  {"mode", "AND"},
                  {"clauses", {{{"operator", op}, {"value", std::move(value)}}}}};
        f.update(extra);
        return json{{"filter", {{"clauses", {f}}}}};
    };
    const struct {
        json parameter;
        std::vector<std::string> expected;
        int total;
    } rows[] = {
        {json::object(), {"Tank", "Tank10", "Tank2", "pump", "valve"}, 5},
        {{{"limit", -2}}, {"Tank", "Tank10", "Tank2"}, 5},
        {{{"offset", 2}, {"limit", 2}}, {"Tank2", "pump"}, 5},
        {{{"offset", 5}}, {}, 5},
        {{{"offset", -1}, {"limit", 0}}, {}, 5},
        {filter("label", "=", nullptr), {"Tank2", "pump", "valve"}, 3},
        {filter("label", "!=", nullptr), {"Tank", "Tank10"}, 2},
        {filter("label", "!=", "x"), {"Tank", "Tank10", "Tank2", "pump", "valve"}, 5},
        {filter("discrete", "=", 1), {"Tank2", "pump"}, 2},
        {filter("discrete", "=", "1"), {}, 0},
        {filter("alias", "like", "tank%"), {"Tank", "Tank10", "Tank2"}, 3},
        {filter("nothing", "=", 1), {}, 0},
        {filter("zone", "=", "north", {{"location", "attribute"}}), {"Tank2"}, 1},
        {filter("zone", "!=", nullptr, {{"location", "attributes"}}), {"Tank2", "pump"}, 2},
        {{{"sort", {{{"column", "server"}, {"order", "ASC"}}, {{"column", "alias"}, {"order", "DESC"}}}}},
         {"valve", "Tank", "pump", "Tank2", "Tank10"},
         5},
        {{{"sort", {{{"column", "label"}, {"order", "DESC"}}, {{"column", "alias"}, {"order", "ASC"}}}}},
         {"Tank", "Tank10", "Tank2", "pump", "valve"},
         5},
    };
    auto& c = h.connect();
    for (const auto& row : rows) {
        const auto fragments = list(c, row.parameter);
        ASSERT_EQ(fragments.size(), 1u) << row.parameter.dump();
        EXPECT_EQ(fragments[0]["error"], nullptr) << row.parameter.dump();
        EXPECT_EQ(aliases(fragments[0]), row.expected) << row.parameter.dump();
        EXPECT_EQ(fragments[0]["data"]["total_count"], row.total) << row.parameter.dump();
        for (const auto& entry : fragments[0]["data"]["items"]) EXPECT_EQ(entry["simulation"], nullptr);
    }
}

TEST_F(ItemCommands, MalformedRequestsNameTheFailingMember) {
    auto& c = h.connect();
    const json storage = {{"type", "u8"}, {"function", "storage"}, {"param", nullptr}};
    const struct {
        const char* cmd;
        json data;
        const char* path;
    } rows[] = {
        {"item.add", plc_item("x", {{"interval", "5"}}), "interval"},
        {"item.add", plc_item("x", {{"update_function", "sum"}}), "update_function"},
        {"item.add", plc_item("x", {{"min", json::object()}}), "min"},
        {"item.add", plc_item("x", {{"discrete", nullptr}}), "discrete"},
        {"item.add", plc_item("x", {{"name", {{"namespace", 2}}}}), "name.node"},
        {"item.add", sim_item("x", {{"type", "u8"}, {"function", "storage"}}), "simulation.param"},
        {"item.add", sim_item("x", {{"type", "u7"}, {"function", "storage"}, {"param", nullptr}}), "simulation.type"},
        {"item.add", sim_item("x", {{"type", "u8"}, {"function", "storage"}, {"param", {json::object()}}}),
         "simulation.param[0]"},
        {"item.set", {{"label", "x"}}, "alias"},
        {"item.set", {{"alias", "x"}, {"attributes", 5}}, "attributes"},
        {"item.get", 5, ""},
        {"item.del", nullptr, ""},
    };
    for (const auto& row : rows) {
        const auto r = c.call(row.cmd, row.data);
        ASSERT_TRUE(r["error"].is_object()) << row.data.dump() << r.dump();
        EXPECT_EQ(r["error"]["diagnostics"]["property_path"], row.path) << row.data.dump() << r.dump();
    }
    EXPECT_EQ(item_count(), 0u);
    // The unknown members of a request are ignored, its camelCase members too.
    const auto added = c.call("item.add", plc_item("x", {{"propertyPath", "a"}, {"whatever", 1}}));
    EXPECT_EQ(added["error"], nullptr) << added.dump();
    EXPECT_EQ(c.call("item.get", "x")["data"]["property_path"], nullptr);
    EXPECT_EQ(c.call("item.set", {{"alias", "x"}, {"name", nullptr}, {"server", nullptr}})["error"], nullptr);
}

TEST(ItemJson, ArgumentsAsOneText) {
    using args = std::vector<simulation_t::parameter_value>;
    EXPECT_EQ(kivoshell3::item::arguments_text(args{}), "");
    EXPECT_EQ(kivoshell3::item::arguments_text(args{std::int64_t{1}, 2.5, true, std::string("x"), std::uint64_t{7}}),
              "1,2.500000,1,x,7");
}

TEST_F(ItemCommands, SimulationLimitsComeFromTheSimulationTheItemOrTheDataType) {
    auto& c = h.connect();
    using bound = simulation_t::bound_value;
    const struct {
        json simulation;
        json item;
        std::optional<std::pair<bound, bound>> limits;
    } rows[] = {
        {{{"type", "u8"}}, json::object(), std::pair{bound(std::uint64_t{0}), bound(std::uint64_t{255})}},
        {{{"type", "i16"}},
         {{"min", -5}, {"max", "Tank2"}},
         std::pair{bound(std::int64_t{-5}), bound(std::int64_t{32767})}},
        {{{"type", "u8"}}, {{"min", 5}}, std::pair{bound(std::uint64_t{5}), bound(std::uint64_t{255})}},
        {{{"type", "i32"}, {"min", 1}, {"max", nullptr}},
         {{"max", 9}},
         std::pair{bound(std::int64_t{1}), bound(std::int64_t{9})}},
        {{{"type", "boolean"}}, {{"min", true}}, std::pair{bound(false), bound(true)}},
        {{{"type", "double"}, {"max", 2.5}},
         json::object(),
         std::pair{bound(-std::numeric_limits<double>::max()), bound(2.5)}},
        {{{"type", "string"}}, {{"min", 0}, {"max", 1}}, std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto alias = "b" + std::to_string(n++);
        json simulation = row.simulation;
        simulation["function"] = "storage";
        simulation["param"] = nullptr;
        const auto r = c.call("item.add", sim_item(alias, simulation, row.item));
        ASSERT_EQ(r["error"], nullptr) << simulation.dump() << r.dump();
        const auto* stored = stored_simulation(alias);
        ASSERT_NE(stored, nullptr);
        if (!row.limits) {
            EXPECT_FALSE(stored->limits) << simulation.dump();
            continue;
        }
        ASSERT_TRUE(stored->limits) << simulation.dump();
        EXPECT_EQ(stored->limits->lower, row.limits->first) << simulation.dump();
        EXPECT_EQ(stored->limits->upper, row.limits->second) << simulation.dump();
    }
}

}  // namespace
}  // namespace lumo::kivo
