#include <lumo/kivo/project_files/alarm_config.hpp>
#include <lumo/kivo/project_files/extension_config.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_failure.hpp"

namespace {

using lumo::kivo::alarm_config;
using lumo::kivo::extension_config;
using alarms = lumo::kivo::versioned_config_storage<lumo::kivo::alarm_config_tag, 0>;
using extensions = lumo::kivo::versioned_config_storage<lumo::kivo::extension_config_tag, 0>;
using alarm_t = alarm_config::alarm_t;
using extension_t = extension_config::extension_t;
using test_support::parse;
using test_support::read_failure;
namespace ser = lumo::serialization;

constexpr const char* condition = R"({"condition": [5, "<>"], "numeric_type": "dec", "item": "A"})";

// One alarm object with the required members, `extra` spliced in front of them.
std::string alarm(const std::string& extra = "") {
    return "{" + extra + R"("index": 1, "type": "value", "severity": "info", "condition": )" + condition + "}";
}

std::string alarms_doc(const std::string& list) { return R"({"version": 0, "alarms": [)" + list + "]}"; }

struct failure_row {
    std::string json;
    const char* reason;
    const char* path;
    const char* expected;
};

template <class Read>
void expect_failures(const std::vector<failure_row>& rows, Read read) {
    for (const auto& row : rows) {
        const auto f = read_failure([&] { read(parse(row.json.c_str())); });
        ASSERT_TRUE(f.thrown) << row.json;
        EXPECT_EQ(f.reason, row.reason) << row.json;
        EXPECT_EQ(f.path, row.path) << row.json;
        EXPECT_EQ(f.expected, row.expected) << row.json;
    }
}

TEST(AlarmRecord, ReadErrors) {
    expect_failures(
        {
            {R"({"version": 0, "alarms": {}})", "invalid type", "alarms", "array"},
            {alarms_doc(R"({"index": 1, "severity": "info", "condition": {}})"), "missing struct member",
             "alarms[0].type", ""},
            {alarms_doc(R"({"index": 1, "type": "value", "severity": "info"})"), "missing struct member",
             "alarms[0].condition", ""},
            {alarms_doc(R"({"index": -1})"), "invalid type", "alarms[0].index", "unsigned integer"},
            {alarms_doc(R"({"index": 3.0})"), "invalid type", "alarms[0].index", "unsigned integer"},
            {alarms_doc(R"({"index": 4294967296})"), "value out of range", "alarms[0].index", ""},
            {alarms_doc(R"({"index": 1, "type": "value", "group": "1"})"), "invalid type", "alarms[0].group",
             "unsigned integer"},
            {alarms_doc(R"({"index": 1, "type": "Value"})"), "invalid value", "alarms[0].type", ""},
            {alarms_doc(alarm() + "," + R"({"index": 2, "type": "value", "severity": "Warning"})"), "invalid value",
             "alarms[1].severity", ""},
            {alarms_doc(R"({"index": 1, "type": "value", "severity": 1})"), "invalid type", "alarms[0].severity",
             "string"},
            {alarms_doc(R"({"index": 1, "type": "value", "severity": "info", "condition": {"condition": [1]}})"),
             "missing struct member", "alarms[0].condition.numeric_type", ""},
            // a condition program that cannot run is caught at the alarm
            {alarms_doc(R"({"index": 1, "type": "value", "severity": "info",
                            "condition": {"condition": [">"], "numeric_type": "dec", "item": "A"}})"),
             "exception", "alarms[0]", ""},
            {alarms_doc(alarm(R"("acknowledgeable": 1, )")), "invalid type", "alarms[0].acknowledgeable", "boolean"},
            {alarms_doc(alarm(R"("contextItems": [1], )")), "invalid type", "alarms[0].context_items[0]", "string"},
            {alarms_doc(alarm(R"("attributes": [], )")), "invalid type", "alarms[0].attributes", ""},
            {alarms_doc(alarm(R"("status_item": 5, )")), "invalid type", "alarms[0].status_item", "string"},
            {alarms_doc(alarm(R"("output_item": {"item_alias": "o", "value_active": 1}, )")), "missing struct member",
             "alarms[0].output_item.value_inactive", ""},
            {alarms_doc(alarm(R"("outputItem": [], )")), "invalid type", "alarms[0].output_item", "object"},
            {alarms_doc(alarm(R"("description": false, )")), "invalid type", "alarms[0].description", "string"},
        },
        [](const lumo::json& j) { alarms::from_json(j); });
    EXPECT_THROW(alarms::from_json(parse(R"({"version": 1, "alarms": 5})")), std::runtime_error);
}

TEST(AlarmRecord, ReadsMembers) {
    EXPECT_TRUE(alarms::from_json(parse(R"({"version": 0})")).alarms.empty());
    EXPECT_TRUE(alarms::from_json(parse(R"({"version": 0, "alarms": []})")).alarms.empty());

    const auto minimal = alarms::from_json(parse(alarms_doc(alarm()).c_str()));
    ASSERT_EQ(minimal.alarms.size(), 1u);
    const auto& a = minimal.alarms[0];
    EXPECT_EQ(a.index, 1u);
    EXPECT_EQ(a.group, 0u);
    EXPECT_EQ(a.severity, alarm_t::severity_t::info);
    EXPECT_TRUE(a.enabled);
    EXPECT_FALSE(a.acknowledgeable);
    EXPECT_FALSE(a.historic);
    EXPECT_FALSE(a.output_item);
    EXPECT_EQ(a.condition.item, "A");
    const auto watchdog =
        alarms::from_json(parse(alarms_doc(R"({"index": 1, "type": "watchdog", "severity": "warning", "condition": )" +
                                           std::string(condition) + "}")
                                    .c_str()));
    EXPECT_EQ(watchdog.alarms[0].type, alarm_t::type_t::watchdog);
    EXPECT_EQ(watchdog.alarms[0].severity, alarm_t::severity_t::warning);

    const auto full = alarms::from_json(parse(alarms_doc(alarm(R"(
        "group": 4294967295, "enabled": false, "historic": true,
        "context_items": ["x"], "contextItems": ["y", "z"], "attributes": {"n": 5, "list": [1, 2]},
        "status_item": null, "outputItem": {"itemAlias": "o", "valueActive": null, "value_inactive": "off"},
        "description": "d", "unknown": 1, )"))
                                                  .c_str()));
    const auto& f = full.alarms[0];
    EXPECT_EQ(f.group, 4294967295u);
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(f.historic);
    EXPECT_EQ(f.context_items, std::vector<std::string>{"x"});
    ASSERT_EQ(f.attributes.size(), 2u);
    EXPECT_EQ(f.attributes.find(std::string_view("n"))->second, lumo::iosdk::v2::io_value(std::int64_t{5}));
    EXPECT_TRUE(f.attributes.find(std::string_view("list"))->second.is_array());
    EXPECT_FALSE(f.status_item);
    ASSERT_TRUE(f.output_item);
    EXPECT_EQ(f.output_item->item_alias, "o");
    EXPECT_TRUE(f.output_item->value_active.empty());
    EXPECT_EQ(f.output_item->value_inactive, lumo::iosdk::v2::io_value(std::string_view("off")));
    EXPECT_EQ(f.description, "d");
}

TEST(AlarmRecord, WritesEveryMember) {
    lumo::json written;
    alarms::to_json(alarm_config{}, written);
    EXPECT_EQ(written, parse(R"({"alarms": [], "version": 0})"));

    alarm_config record;
    record.alarms.emplace_back();
    record.alarms[0].index = 3;
    record.alarms[0].condition = lumo::kivo::event_config{};
    alarms::to_json(record, written);
    EXPECT_EQ(written, parse(R"({"alarms": [{"acknowledgeable": false, "attributes": {},
        "condition": {"condition": ["noop"], "item": "", "numericType": "bin"}, "contextItems": [],
        "description": null, "enabled": true, "group": 0, "historic": false, "index": 3, "outputItem": null,
        "severity": "alarm", "statusItem": null, "type": "value"}], "version": 0})"));
    EXPECT_TRUE(written["alarms"][0]["index"].is_number_unsigned());

    record.alarms[0].attributes.emplace("n", lumo::iosdk::v2::io_value(std::int64_t{5}));
    record.alarms[0].output_item = alarm_t::output_item_t{"o", {}, lumo::iosdk::v2::io_value(true)};
    alarms::to_json(record, written);
    EXPECT_EQ(written["alarms"][0]["outputItem"], parse(R"({"itemAlias": "o", "valueActive": null,
                                                            "valueInactive": true})"));
    EXPECT_EQ(alarms::from_json(written), record);

    record.alarms[0].severity = static_cast<alarm_t::severity_t>(3);
    EXPECT_THROW(alarms::to_json(record, written), ser::serialization_error);
    record.alarms[0].severity = alarm_t::severity_t::info;
    record.alarms[0].type = static_cast<alarm_t::type_t>(4);
    EXPECT_THROW(alarms::to_json(record, written), ser::serialization_error);
}

std::string ext(const std::string& members) { return R"({"version": 0, )" + members + "}"; }

TEST(ExtensionRecord, ReadErrors) {
    expect_failures(
        {
            {ext(R"("extensions": {})"), "invalid type", "extensions", "array"},
            {ext(R"("extensions": [{"name": "a", "library_path": "x", "type": "io"},
                                   {"name": "b", "library_path": "x", "type": "io"},
                                   {"library_path": "x", "type": "io"}])"),
             "missing struct member", "extensions[2].name", ""},
            {ext(R"("extensions": [{"name": "a", "type": "io"}])"), "missing struct member",
             "extensions[0].library_path", ""},
            {ext(R"("extensions": [{"name": "a", "libraryPath": "x", "type": "IO"}])"), "invalid value",
             "extensions[0].type", ""},
            {ext(R"("extensions": [{"name": "a", "libraryPath": "x", "type": 1}])"), "invalid type",
             "extensions[0].type", "string"},
            {ext(R"("extensions": [{"name": "a", "libraryPath": "x", "type": "io", "configuration": []}])"),
             "invalid type", "extensions[0].configuration", ""},
            {ext(R"("extensions": [{"name": "a", "libraryPath": "x", "type": "io", "enabled": null}])"), "invalid type",
             "extensions[0].enabled", "boolean"},
            {ext(R"("authentication_realms": [{"name": "r", "display_name": "R", "library_path": "p"}])"),
             "missing struct member", "authentication_realms[0].configuration", ""},
            {ext(R"("authentication_realms": {}, "authenticationRealms": [])"), "invalid type", "authentication_realms",
             "array"},
        },
        [](const lumo::json& j) { extensions::from_json(j); });
    EXPECT_THROW(extensions::from_json(parse(R"({"version": 1, "extensions": 5})")), std::runtime_error);
}

TEST(ExtensionRecord, ReadsMembers) {
    const auto defaults = extensions::from_json(parse(R"({"version": 0})"));
    ASSERT_EQ(defaults.authentication_realms.size(), 1u);
    EXPECT_EQ(defaults.authentication_realms[0].name, "internal");
    EXPECT_TRUE(defaults.authentication_realms[0].can_create_initial_user);
    EXPECT_TRUE(defaults.authentication_realms[0].configuration.values.empty());
    ASSERT_EQ(defaults.extensions.size(), 1u);
    EXPECT_EQ(defaults.extensions[0].name, "Internal");
    EXPECT_EQ(defaults.extensions[0].type, extension_t::type_t::io);
    EXPECT_EQ(defaults.extensions[0].library_path, "internal:simulation");

    const auto empty = extensions::from_json(parse(ext(R"("extensions": [], "authenticationRealms": [])").c_str()));
    EXPECT_TRUE(empty.extensions.empty());
    EXPECT_TRUE(empty.authentication_realms.empty());

    const auto r = extensions::from_json(parse(ext(R"("extensions": [
        {"name": "mb", "library_path": "modbus", "libraryPath": "other", "type": "io", "description": null, "x": 1},
        {"name": "al", "libraryPath": "alarms", "type": "alarm", "configuration": {"b": [1], "a": {"c": null}},
         "enabled": false, "description": "d"}])")
                                                   .c_str()));
    ASSERT_EQ(r.extensions.size(), 2u);
    EXPECT_EQ(r.extensions[0].library_path, "modbus");
    EXPECT_TRUE(r.extensions[0].enabled);
    EXPECT_TRUE(r.extensions[0].configuration.values.empty());
    EXPECT_FALSE(r.extensions[0].description);
    EXPECT_EQ(r.extensions[1].type, extension_t::type_t::alarm);
    EXPECT_FALSE(r.extensions[1].enabled);
    EXPECT_EQ(r.extensions[1].configuration.values.at("a"), parse(R"({"c": null})"));
    EXPECT_EQ(r.extensions[1].description, "d");
    EXPECT_EQ(r.authentication_realms, extension_config{}.authentication_realms);
}

TEST(ExtensionRecord, WritesEveryMember) {
    lumo::json written;
    extensions::to_json(extension_config{}, written);
    EXPECT_EQ(written, parse(R"({
        "authenticationRealms": [{"canCreateInitialUser": true, "configuration": {},
            "description": "Authentication realm using an internal SQLite database.",
            "displayName": "Internal User Database", "enabled": true, "libraryPath": "user_db_realm",
            "name": "internal", "priority": 0}],
        "extensions": [{"configuration": {}, "description": null, "enabled": true,
                        "libraryPath": "internal:simulation", "name": "Internal", "type": "io"}],
        "version": 0})"));

    extension_config record;
    record.extensions[0].library_path = "plugins\\io\\modbus";
    record.extensions[0].configuration.values.emplace("port", lumo::json(502));
    extensions::to_json(record, written);
    EXPECT_EQ(written["extensions"][0]["libraryPath"], "plugins/io/modbus");
    EXPECT_EQ(written["extensions"][0]["configuration"], parse(R"({"port": 502})"));

    record.extensions[0].library_path = "plugins/io/modbus";
    EXPECT_EQ(extensions::from_json(written), record);
    record.extensions[0].type = static_cast<extension_t::type_t>(2);
    EXPECT_THROW(extensions::to_json(record, written), ser::serialization_error);
}

}  // namespace
