// The "io_extension" command area through the API of a project loaded from a folder, with the built-in
// simulation source "Internal" and the test plug-in of the plug-in host from the build's plug-in directory.

#include <lumo/kivo/io_extension_commands/io_extension_commands.hpp>
#include <lumo/kivo/item_commands/testing/project_api_harness.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumo::kivo {
namespace {

using lumo::json;

std::filesystem::path plugin_dir() {
    const char* dir = std::getenv("KIVO_TEST_BINARY_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(KIVO_TEST_BINARY_DIR);
}

json error_of(int code, const char* category, const char* message) {
    return {{"errc", code}, {"category", category}, {"message", message}};
}
json api(int code, const char* message) { return error_of(code, "lumo:kivo:api:io_extension", message); }
json server(int code, const char* message) { return error_of(code, "lumo:kivo:io_server", message); }
json generic(int code, const char* message) { return error_of(code, "lumo:kivo:api:generic", message); }

constexpr const char* plugin = "kivo_host_test_plugin";

class IoExtensionCommands : public ::testing::Test {
protected:
    IoExtensionCommands()
        : h(
              [](command_registry& r, std::function<std::shared_ptr<Project>()> find) {
                  register_io_extension_commands(r, [find](api::project_services&) { return find(); });
              },
              {}, plugin_dir()) {}

    json names(testing::harness_client& c, const json& parameter) {
        const auto r = c.call("io_extension.list", parameter);
        EXPECT_EQ(r["error"], nullptr) << r.dump();
        json out = json::array();
        for (const auto& e : r["data"]["io_extensions"]) out.push_back(e["name"]);
        return {{"names", out}, {"total", r["data"]["total_count"]}};
    }

    testing::project_api_harness h;
};

TEST_F(IoExtensionCommands, DefinitionsAndSourcesThroughTheirLifecycle) {
    auto& c = h.connect();
    const auto& sources = *h.project()->io_server();
    const json definition = {{"name", "plc"},
                             {"shared_library", plugin},
                             {"config", {{"mode", "good"}, {"password", "secret"}}},
                             {"enabled", true}};
    const struct {
        const char* cmd;
        json data;
        json error;
        bool running;  // "plc" runs afterwards
    } steps[] = {
        {"io_extension.add", definition, nullptr, true},
        {"io_extension.add", definition, server(12, "already exists"), true},
        {"io_extension.load", {{"name", "plc"}}, api(2, "already exists"), true},
        {"io_extension.unload", "plc", nullptr, false},
        {"io_extension.unload", "plc", api(6, "not loaded"), false},
        {"io_extension.load", {{"name", "plc"}, {"force", true}}, nullptr, true},
        {"io_extension.load", {{"name", "nothing"}}, api(3, "failed to load"), true},
        {"io_extension.set", {{"name", "plc"}, {"enabled", false}}, nullptr, false},
        {"io_extension.set", {{"name", "plc"}, {"enabled", true}, {"config", nullptr}}, nullptr, true},
        {"io_extension.set", {{"name", "nothing"}, {"enabled", true}}, server(6, "I/O source not found"), true},
        {"io_extension.del", "nothing", server(6, "I/O source not found"), true},
        {"io_extension.del", "plc", nullptr, false},
        {"io_extension.get", "plc", server(6, "I/O source not found"), false},
    };
    for (const auto& step : steps) {
        const auto r = c.call(step.cmd, step.data);
        EXPECT_EQ(r["error"], step.error) << step.cmd << " " << step.data.dump() << " " << r.dump();
        // A failed command answers without data.
        if (!step.error.is_null()) {
            EXPECT_EQ(r["data"], nullptr) << step.cmd;
        }
        EXPECT_EQ(sources.find_source("plc") != nullptr, step.running) << step.cmd << " " << step.data.dump();
    }
}

TEST_F(IoExtensionCommands, GetShowsThePlaceholderWhichKeepsTheStoredSecret) {
    auto& c = h.connect();
    ASSERT_EQ(c.call("io_extension.add", {{"name", "plc"},
                                          {"shared_library", std::string("C:\\plugins\\") + plugin},
                                          {"config", {{"password", "secret"}}},
                                          {"enabled", false}})["error"],
              nullptr);
    const auto got = c.call("io_extension.get", "plc");
    ASSERT_EQ(got["error"], nullptr) << got.dump();
    EXPECT_EQ(got["data"], json({{"name", "plc"},
                                 {"shared_library", std::string("C:/plugins/") + plugin},
                                 {"config", {{"password", "********"}}},
                                 {"enabled", false}}));
    // The answer goes back unchanged: the stored secret stays, enabled the plug-in reports it as its value.
    json back = got["data"];
    back["enabled"] = true;
    back.erase("shared_library");
    ASSERT_EQ(c.call("io_extension.set", back)["error"], nullptr);
    std::string stored;
    {
        const auto& definitions = *h.project()->extension_config();
        std::lock_guard lock(definitions.mutex);
        for (const auto& d : definitions.config.extensions)
            if (d.name == "plc") stored = d.configuration.values.at("password").dump();
    }
    EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
    // The running plug-in got the plain secret back: it reports it as the value of "password".
    {
        item_config::item_t d;
        d.alias = "pw";
        d.plc_identifier = iosdk::v2::plc_identifier("password");
        d.io_source = "plc";
        d.interval = std::chrono::milliseconds(100);
        std::lock_guard lock(h.project()->item_config()->mutex);
        h.project()->item_config()->config.items.insert(std::move(d));
    }
    const auto read = c.call("io.read", json::array({"pw"}));
    EXPECT_EQ(read["data"], json({{"pw", "secret"}})) << read.dump();
}

TEST_F(IoExtensionCommands, ListWindowSortAndFilter) {
    auto& c = h.connect();
    for (const auto& [name, enabled] : {std::pair{"b", true}, {"a", false}}) {
        const auto r =
            c.call("io_extension.add",
                   {{"name", name}, {"shared_library", plugin}, {"config", json::object()}, {"enabled", enabled}});
        ASSERT_EQ(r["error"], nullptr) << r.dump();
    }
    const auto filter = [](const char* column, const char* op, json value, json extra = json::object()) {
        json f = {{"column", column}, {"mode", "AND"}, {"clauses", {{{"operator", op}, {"value", std::move(value)}}}}};
        f.update(extra);
        return json{{"filter", {{"clauses", {f}}}}};
    };
    const struct {
        json parameter;
        json names;
        int total;
    } rows[] = {
        {json::object(), {"Internal", "b", "a"}, 3},
        {{{"limit", -1}}, {"Internal", "b"}, 3},
        {{{"offset", 1}, {"limit", 1}}, {"b"}, 3},
        {{{"sort", {{{"column", "enabled"}, {"order", "ASC"}}, {{"column", "name"}, {"order", "ASC"}}}}},
         {"a", "Internal", "b"},
         3},
        {filter("config", "=", "x"), json::array(), 0},
        {filter("config", "!=", 1), {"Internal", "b", "a"}, 3},
        {filter("shared_library", "like", "internal:%"), {"Internal"}, 1},
        {filter("enabled", "=", 0), {"a"}, 1},
        {filter("name", "=", "a", {{"location", "attribute"}}), json::array(), 0},
        {filter("sharedLibrary", "!=", "x"), json::array(), 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(names(c, row.parameter), json({{"names", row.names}, {"total", row.total}})) << row.parameter.dump();
}

TEST_F(IoExtensionCommands, InspectionParameterCombinations) {
    auto& c = h.connect();
    const json node = {{"node", 1}};
    const struct {
        const char* cmd;
        json data;
        json error;
    } rows[] = {
        {"io_extension.browse", {{"node_id", node}}, generic(13, "missing parameter")},
        {"io_extension.browse",
         {{"node_id", node}, {"name", "Internal"}, {"shared_library", plugin}},
         generic(15, "parameter mutually exclusive")},
        {"io_extension.browse", {{"node_id", node}, {"shared_library", plugin}}, generic(13, "missing parameter")},
        {"io_extension.browse", {{"node_id", node}, {"name", "nothing"}}, api(1, "not found")},
        {"io_extension.browse", {{"node_id", node}, {"name", "Internal"}}, error_of(6, "generic", "not supported")},
        {"io_extension.browse",
         {{"node_id", node}, {"shared_library", plugin}, {"config", {{"mode", "fail_connect"}}}},
         api(3, "failed to load")},
        {"io_extension.browse",
         {{"node_id", node}, {"shared_library", plugin}, {"config", {{"fail_init", true}}}},
         api(1, "not found")},
        {"io_extension.browse",
         {{"node_id", node}, {"shared_library", "../bin/kivo_host_test_plugin"}, {"config", json::object()}},
         server(2, "invalid parameter")},
        {"io_extension.namespaces", json::object(), generic(13, "missing parameter")},
        {"io_extension.namespaces",
         {{"shared_library", plugin}, {"config", {{"mode", "background"}}}},
         error_of(6, "generic", "not supported")},
        {"io_extension.info", json::object(), generic(13, "missing parameter")},
        {"io_extension.info",
         {{"name", "Internal"}, {"config", json::object()}},
         generic(15, "parameter mutually exclusive")},
        {"io_extension.info", {{"name", "nothing"}}, server(6, "I/O source not found")},
        {"io_extension.structure_info", {{"type", "i32"}}, server(11, "invalid type")},
        {"io_extension.structure_info", {{"type", "object"}, {"extended_type", 7}}, server(10, "not found")},
    };
    for (const auto& row : rows) {
        const auto r = c.call(row.cmd, row.data);
        json error = r["error"];
        if (error.is_object()) error.erase("diagnostics");
        EXPECT_EQ(error, row.error) << row.cmd << " " << row.data.dump() << " " << r.dump();
    }
}

TEST_F(IoExtensionCommands, InfoOfAPluginWithoutConfiguringIt) {
    auto& c = h.connect();
    const auto r = c.call("io_extension.info", {{"shared_library", plugin}});
    ASSERT_EQ(r["error"], nullptr) << r.dump();
    const auto& d = r["data"];
    EXPECT_EQ(d["name"], "host-test");
    EXPECT_EQ(d["display_name"], "Host Test");
    EXPECT_EQ(d["version"], json({{"major", 1}, {"minor", 2}, {"patch", 3}, {"build", 4}}));
    EXPECT_EQ(d["features"], json({"subscribe", "read_sync", "write_sync"}));
    EXPECT_EQ(d["connectivity_state"], "disconnected");
    ASSERT_TRUE(d["config_template"].is_array());
    ASSERT_FALSE(d["config_template"].empty());
    const auto& option = d["config_template"][0]["options"][0];
    EXPECT_EQ(option["key"], "mode");
    EXPECT_EQ(option["default_value"], "good");
    EXPECT_EQ(option["value_type"], "string");

    // A running source answers with its own state; its name is the extension's internal one.
    const auto running = c.call("io_extension.info", {{"name", "Internal"}});
    ASSERT_EQ(running["error"], nullptr) << running.dump();
    EXPECT_EQ(running["data"]["connectivity_state"], "connected");
    EXPECT_NE(running["data"]["name"], "Internal");
}

TEST(IoExtensionJson, FeaturesAndStructureTypes) {
    namespace ie = kivoshell3::io_extension;
    EXPECT_EQ(ie::features_json(0), json::array());
    EXPECT_EQ(ie::features_json(21), json({"subscribe", "read_async", "write_async"}));
    EXPECT_EQ(ie::features_json(128), json({"browse"}));
    EXPECT_THROW(ie::features_json(256), lumo::serialization::serialization_error);

    ie::structure_result unnamed;
    json j;
    ie::to_json(j, unnamed);
    EXPECT_EQ(j, json({{"members", json::object()}, {"name", nullptr}}));
    ie::structure_result named{iosdk::v2::io_structure_type(iosdk::v2::utility::string("pump"))};
    iosdk::v2::io_data_type u8;
    u8.type = iosdk::v2::io_data_type::u8;
    named.structure.set_member("b", u8);
    named.structure.set_member("a", u8);
    ie::to_json(j, named);
    EXPECT_EQ(j["name"], json::array({"pump"}));
    EXPECT_EQ(j["members"].begin().key(), "a");
}

TEST_F(IoExtensionCommands, StructureInfoOfARegisteredType) {
    auto& c = h.connect();
    iosdk::v2::io_structure_type point(iosdk::v2::utility::string("point"));
    iosdk::v2::io_data_type number;
    number.type = iosdk::v2::io_data_type::double_;
    point.set_member("y", number);
    point.set_member("x", number);
    const auto type = h.project()->extension_loader()->structure_types()->add(std::move(point));
    const auto r = c.call(
        "io_extension.structure_info",
        {{"type", "object"}, {"extended_type", type.extended_type}, {"array_type", "vector"}, {"array_size", 4}});
    ASSERT_EQ(r["error"], nullptr) << r.dump();
    const json member = {{"array_size", 0}, {"array_type", "scalar"}, {"extended_type", 0}, {"type", "double"}};
    EXPECT_EQ(r["data"], json({{"members", {{"x", member}, {"y", member}}}, {"name", {"point"}}}));
}

}  // namespace
}  // namespace lumo::kivo
