#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumo/kivo/project_files/item_config.hpp>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

using testing::frame_view;
namespace v2 = iosdk::v2;

lumo::json parse(const std::string& text) { return lumo::json::parse(text); }

// A document as the writer produces it: every key of every record, camelCase, in the written order.
const char* const full_document = R"js({
  "items": [
    {"accessGroup": null, "alias": "B", "attributes": {}, "description": null, "displayLimits": null,
     "flags": {"auditable": false, "discrete": false}, "interval": 100, "ioSource": "plc", "label": null,
     "locks": [], "numberOfDecimals": null, "plcIdentifier": {"namespace": null, "node": 40001},
     "prewarnLimits": null, "propertyPath": null, "recordingThreshold": null, "step": null, "tolerances": null,
     "trendDisplayLimits": null, "unit": null, "updateFunction": null, "warnLimits": null},
    {"accessGroup": "ops", "alias": "a", "attributes": {"colour": "red", "weight": 3},
     "description": "first a", "displayLimits": {"lower": 0, "upper": "B"},
     "flags": {"auditable": true, "discrete": true}, "interval": 250, "ioSource": "sim", "label": "Level",
     "locks": [{"condition": [5, "<>"], "item": "B", "lockAll": true, "numericType": "dec"}],
     "numberOfDecimals": 2, "plcIdentifier": {"namespace": 3, "node": "x"},
     "prewarnLimits": {"lower": -5, "upper": 2.5}, "propertyPath": "p.q", "recordingThreshold": 0.5,
     "step": 1, "tolerances": {"lower": {"multiplicator": 0.5, "offset": 1, "reference": null},
                               "upper": {"multiplicator": 2, "offset": null, "reference": "B"}},
     "trendDisplayLimits": null, "unit": "mm", "updateFunction": {"parameter": "B", "type": "max"},
     "warnLimits": null},
    {"accessGroup": null, "alias": "a", "attributes": {}, "description": "second a", "displayLimits": null,
     "flags": {"auditable": false, "discrete": false}, "interval": -1, "ioSource": "sim", "label": null,
     "locks": [], "numberOfDecimals": null, "plcIdentifier": {"namespace": null, "node": null},
     "prewarnLimits": null, "propertyPath": null, "recordingThreshold": null, "step": null, "tolerances": null,
     "trendDisplayLimits": null, "unit": 5, "updateFunction": {"parameter": null, "type": "noop"},
     "warnLimits": null},
    {"accessGroup": null, "alias": "b", "attributes": {}, "description": null, "displayLimits": null,
     "flags": {"auditable": false, "discrete": false}, "interval": 0, "ioSource": "sim", "label": null,
     "locks": [], "numberOfDecimals": null, "plcIdentifier": {"namespace": null, "node": "b"},
     "prewarnLimits": null, "propertyPath": null, "recordingThreshold": null, "step": null, "tolerances": null,
     "trendDisplayLimits": null, "unit": null, "updateFunction": null, "warnLimits": null}
  ],
  "methods": [
    {"accessGroup": null, "alias": "reset", "description": null, "flags": {"auditable": false},
     "ioSource": "plc", "objectPlcIdentifier": null, "plcIdentifier": {"namespace": null, "node": "m"}},
    {"accessGroup": "ops", "alias": "start", "description": "go", "flags": {"auditable": true},
     "ioSource": "plc", "objectPlcIdentifier": {"namespace": "ns", "node": 7},
     "plcIdentifier": {"namespace": null, "node": "s"}}
  ],
  "simulationVariables": [
    {"dataType": "i32", "description": null, "function": "sine", "initialValue": null, "interval": 250,
     "limits": {"lower": 0, "upper": 100}, "parameters": [true, 2, 2.5, "txt"], "persistent": true,
     "plcIdentifier": {"namespace": null, "node": "z"}},
    {"dataType": "double", "description": "d", "function": "dataStoreFreeSpace", "initialValue": 1.5,
     "interval": 1000, "limits": null, "parameters": [], "persistent": false,
     "plcIdentifier": {"namespace": "a", "node": 1}},
    {"dataType": "u64", "description": null, "function": "storage", "initialValue": null, "interval": 1,
     "limits": {"lower": false, "upper": 1.5}, "parameters": [], "persistent": false,
     "plcIdentifier": {"namespace": 1, "node": null}}
  ],
  "version": 0
})js";

TEST(ItemConfig, WrittenDocumentReadsBackTheSame) {
    const auto doc = parse(full_document);
    const auto config = item_config::from_json(doc);
    EXPECT_EQ(item_config::to_json(config), doc);
    EXPECT_EQ(item_config::from_json(item_config::to_json(config)), config);
    // JSON equality does not tell signed from unsigned numbers; the readers do.
    const auto written = item_config::to_json(config);
    EXPECT_TRUE(written["items"][0]["plcIdentifier"]["node"].is_number_unsigned());
    EXPECT_TRUE(written["items"][1]["numberOfDecimals"].is_number_unsigned());
    EXPECT_TRUE(written["version"].is_number_unsigned());

    const auto& a = *std::next(config.items.begin());
    EXPECT_EQ(a.interval, std::chrono::milliseconds(250));
    EXPECT_EQ(std::get<std::string>(a.display_limits->upper), "B");
    EXPECT_EQ(std::get<double>(a.prewarn_limits->upper), 2.5);
    EXPECT_EQ(std::get<std::monostate>(a.tolerances->lower.reference), std::monostate{});
    EXPECT_EQ(a.update_function->type, item_config::item_t::update_function_t::type_t::max);
    EXPECT_EQ(a.plc_identifier, v2::plc_identifier("x", 3));
    ASSERT_EQ(a.locks.size(), 1u);
    EXPECT_TRUE(a.locks[0].lock_all);
    EXPECT_EQ(a.locks[0].numeric_type, event_config::condition_numeric_type::dec);
    EXPECT_EQ(a.attributes.size(), 2u);
    const auto& sine = *config.simulation_variables.begin();
    EXPECT_EQ(sine.data_type, v2::io_data_type::i32);
    ASSERT_EQ(sine.parameters.size(), 4u);
    EXPECT_EQ(sine.parameters[1], (item_config::simulation_t::parameter_value{std::int64_t{2}}));
    EXPECT_EQ(sine.parameters[2], (item_config::simulation_t::parameter_value{2.5}));
}

// Items by alias byte order, duplicates in file order; simulation variables by namespace first.
TEST(ItemConfig, OrdersDefinitionsAndKeepsDuplicates) {
    const auto config = item_config::from_json(parse(R"({"version": 0, "items": [
        {"alias": "b", "plcIdentifier": {"node": 1}, "ioSource": "s", "interval": 1},
        {"alias": "a", "plcIdentifier": {"node": 2}, "ioSource": "s", "interval": 1, "description": "first"},
        {"alias": "B", "plcIdentifier": {"node": 3}, "ioSource": "s", "interval": 1},
        {"alias": "a", "plcIdentifier": {"node": 4}, "ioSource": "s", "interval": 1, "description": "second"},
        {"alias": "ab", "plcIdentifier": {"node": 5}, "ioSource": "s", "interval": 1}],
      "methods": [{"alias": "m", "plcIdentifier": {"node": 1}, "ioSource": "s"},
                  {"alias": "m", "plcIdentifier": {"node": 2}, "ioSource": "s"}],
      "simulation_variables": [
        {"plcIdentifier": {"node": "a", "namespace": 1}, "dataType": "int", "function": "sin", "interval": 1},
        {"plcIdentifier": {"node": "z", "namespace": "n"}, "dataType": "int", "function": "sin", "interval": 1},
        {"plcIdentifier": {"node": 9}, "dataType": "int", "function": "sin", "interval": 1},
        {"plcIdentifier": {"node": "q"}, "dataType": "int", "function": "sin", "interval": 1}]})"));
    std::vector<std::string> order;
    for (const auto& item : config.items)
        order.push_back(item.alias + (item.description ? ":" + *item.description : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a:first", "a:second", "ab", "b"}));
    ASSERT_EQ(config.methods.size(), 2u);
    EXPECT_EQ(config.methods.begin()->plc_identifier, v2::plc_identifier(1));
    std::vector<v2::plc_identifier> ids;
    for (const auto& s : config.simulation_variables) ids.push_back(s.plc_identifier);
    EXPECT_EQ(ids, (std::vector<v2::plc_identifier>{{"q"}, {9}, {"z", "n"}, {"a", 1}}));

    const auto written = item_config::to_json(config);
    EXPECT_EQ(written["simulationVariables"][0]["dataType"], "i32");
    EXPECT_EQ(written["simulationVariables"][0]["function"], "sine");
    EXPECT_EQ(written["items"][1]["description"], "first");
    EXPECT_EQ(written["items"][2]["description"], "second");
}

TEST(ItemConfig, EmptyRecordAndVersion) {
    const auto empty = parse(R"({"items": [], "methods": [], "simulationVariables": [], "version": 0})");
    EXPECT_EQ(item_config::to_json(item_config::from_json(parse(R"({"version": 0})"))), empty);
    EXPECT_EQ(item_config::to_json(item_config{}), empty);
    try {
        item_config::from_json(parse(R"({"version": 1, "items": []})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration version");
    }
}

// One valid item of each kind, patched per row; the failure is named by the path from the root.
TEST(ItemConfig, ErrorPaths) {
    const auto base = parse(R"({"version": 0,
        "items": [{"alias": "ok", "plcIdentifier": {"node": 1}, "ioSource": "s", "interval": 1},
                  {"alias": "x", "plcIdentifier": {"node": 1}, "ioSource": "s", "interval": 1}],
        "methods": [{"alias": "m", "plcIdentifier": {"node": 1}, "ioSource": "s"}],
        "simulationVariables": [{"plcIdentifier": {"node": 1}, "dataType": "i32", "function": "ramp",
                                 "interval": 1}]})");
    struct row {
        const char* list;
        const char* patch;  // merged into the last element of the list; null removes a key
        const char* path;
        frame_view leaf;  // an optional adds a level without a path element
    } rows[] = {
        {"items", R"({"interval": null})", "items/[1]/interval", {"interval", "missing struct member", ""}},
        {"items", R"({"interval": 100.0})", "items/[1]/interval", {"interval", "invalid type", "integer"}},
        {"items", R"({"unit": true})", "items/[1]/unit", {"<alternatives>", "", ""}},
        {"items", R"({"unit": 1.5})", "items/[1]/unit", {"<alternatives>", "", ""}},
        {"items",
         R"({"updateFunction": {"type": "MIN"}})",
         "items/[1]/update_function/type",
         {"type", "invalid value", ""}},
        {"items",
         R"({"updateFunction": {"parameter": "p"}})",
         "items/[1]/update_function/type",
         {"type", "missing struct member", ""}},
        {"items",
         R"({"displayLimits": {"lower": 0}})",
         "items/[1]/display_limits/upper",
         {"upper", "missing struct member", ""}},
        {"items",
         R"({"warnLimits": {"lower": true, "upper": 1}})",
         "items/[1]/warn_limits/lower",
         {"<alternatives>", "", ""}},
        {"items",
         R"({"tolerances": {"lower": {"reference": 1, "offset": 1, "multiplicator": 1}, "upper": {"reference": 1, "multiplicator": 1}}})",
         "items/[1]/tolerances/upper/offset",
         {"offset", "missing struct member", ""}},
        {"items", R"({"tolerances": {}})", "items/[1]/tolerances/lower", {"lower", "missing struct member", ""}},
        {"items",
         R"({"locks": [{"condition": [1], "numericType": "bin", "item": "a"}]})",
         "items/[1]/locks/[0]/lock_all",
         {"lock_all", "missing struct member", ""}},
        {"items",
         R"({"locks": [{"condition": [">"], "numericType": "bin", "item": "a", "lockAll": true}]})",
         "items/[1]/locks/[0]",
         {"[0]", "exception", ""}},
        {"items", R"({"plcIdentifier": {"node": -1}})", "items/[1]/plc_identifier/node", {"node", "invalid type", ""}},
        {"items", R"({"plcIdentifier": {"node": 1.5}})", "items/[1]/plc_identifier/node", {"node", "invalid type", ""}},
        {"items",
         R"({"plcIdentifier": {"node": null, "namespace": 2}})",
         "items/[1]/plc_identifier/node",
         {"node", "missing struct member", ""}},
        {"items",
         R"({"numberOfDecimals": -1})",
         "items/[1]/number_of_decimals",
         {"", "invalid type", "unsigned integer"}},
        {"items",
         R"({"numberOfDecimals": 2.0})",
         "items/[1]/number_of_decimals",
         {"", "invalid type", "unsigned integer"}},
        {"items",
         R"({"numberOfDecimals": 4294967296})",
         "items/[1]/number_of_decimals",
         {"", "value out of range", ""}},
        {"items", R"({"attributes": []})", "items/[1]/attributes", {"attributes", "invalid type", ""}},
        {"items", R"({"flags": {"discrete": 1}})", "items/[1]/flags/discrete", {"discrete", "invalid type", "boolean"}},
        {"methods", R"({"ioSource": null})", "methods/[0]/io_source", {"io_source", "missing struct member", ""}},
        {"methods",
         R"({"objectPlcIdentifier": {"namespace": 1}})",
         "methods/[0]/object_plc_identifier/node",
         {"node", "missing struct member", ""}},
        {"simulationVariables",
         R"({"function": "Sine"})",
         "simulation_variables/[0]/function",
         {"function", "invalid value", ""}},
        {"simulationVariables",
         R"({"dataType": 8})",
         "simulation_variables/[0]/data_type",
         {"data_type", "invalid type", "string"}},
        {"simulationVariables",
         R"({"parameters": [null]})",
         "simulation_variables/[0]/parameters/[0]",
         {"<alternatives>", "", ""}},
        {"simulationVariables",
         R"({"limits": {"lower": 0, "upper": "x"}})",
         "simulation_variables/[0]/limits/upper",
         {"<alternatives>", "", ""}},
        {"simulationVariables",
         R"({"interval": null})",
         "simulation_variables/[0]/interval",
         {"interval", "missing struct member", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.patch);
        auto doc = base;
        doc[r.list].back().merge_patch(parse(r.patch));
        const auto read = [&] { item_config::from_json(doc); };
        EXPECT_EQ(testing::path_of(read), r.path);
        EXPECT_EQ(testing::leaf_of(read), r.leaf);
    }
}

TEST(ItemConfig, ReadingRules) {
    const auto read_item = [](const char* patch) {
        auto doc = parse(R"({"version": 0, "items": [{"alias": "a", "plcIdentifier": {"node": 1}, "ioSource": "s",
                                                     "interval": 1}]})");
        doc["items"][0].merge_patch(parse(patch));
        return *item_config::from_json(doc).items.begin();
    };
    // snake_case wins over its camelCase twin, also for the lock flag.
    EXPECT_EQ(read_item(R"({"io_source": "snake", "ioSource": "camel"})").io_source, "snake");
    EXPECT_TRUE(read_item(R"({"locks": [{"condition": [], "numericType": "bin", "item": "i", "lock_all": true,
                                         "lockAll": false}]})")
                    .locks.at(0)
                    .lock_all);
    // "nop" reads as the first name's value and is written as "noop".
    auto nop = item_config{};
    nop.items.insert(read_item(R"({"updateFunction": {"type": "nop"}})"));
    EXPECT_EQ(item_config::to_json(nop)["items"][0]["updateFunction"], parse(R"({"parameter": null, "type": "noop"})"));
    EXPECT_FALSE(read_item(R"({"updateFunction": null})").update_function);
    EXPECT_EQ(read_item(R"({"unit": 5})").unit, (item_config::item_t::unit_value{std::int64_t{5}}));

    // An update function without a name cannot be written.
    auto unnamed = item_config{};
    auto item = read_item("{}");
    item.update_function = item_config::item_t::update_function_t{
        static_cast<item_config::item_t::update_function_t::type_t>(2), std::nullopt};
    unnamed.items.insert(item);
    try {
        item_config::to_json(unnamed);
        ADD_FAILURE();
    } catch (const lumo::serialization::serialization_error& e) {
        EXPECT_STREQ(e.what(), "invalid enum value");
    }
    auto unnamed_function = item_config{};
    item_config::simulation_t sim;
    sim.function = static_cast<item_config::simulation_t::function_t>(19);
    unnamed_function.simulation_variables.insert(sim);
    EXPECT_THROW(item_config::to_json(unnamed_function), lumo::serialization::serialization_error);
}

}  // namespace
}  // namespace lumo::kivo
