// Recipes, recorders, initial users, and the documents every record writes for a new project.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumo/kivo/project_files/initial_user_config.hpp>
#include <lumo/kivo/project_files/item_config.hpp>
#include <lumo/kivo/project_files/recipe_config.hpp>
#include <lumo/kivo/project_files/recorder_config.hpp>
#include <lumo/kivo/project_files/statement_config.hpp>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

using testing::frame_view;
namespace v2 = iosdk::v2;

lumo::json parse(const std::string& text) { return lumo::json::parse(text); }

// What a project writes for a configuration file that does not exist yet.
TEST(ProjectRecords, EmptyRecordsWriteTheirDocuments) {
    EXPECT_EQ(item_config::to_json({}),
              parse(R"({"items": [], "methods": [], "simulationVariables": [], "version": 0})"));
    EXPECT_EQ(statement_config::to_json({}), parse(R"({"statements": [], "version": 0})"));
    EXPECT_EQ(recipe_config::to_json({}), parse(R"({"recipeTemplates": [], "version": 0})"));
    EXPECT_EQ(initial_user_config::to_json({}),
              parse(R"({"initialUsers": {"customUsername": false, "groups": [], "primaryUser": "", "users": []},
                        "version": 0})"));
    EXPECT_EQ(recorder_config::to_json({}), parse(R"({"recorders": [], "trends": [{
        "description": "This is the default trend. You may remove this and/or create your own.",
        "items": [], "objectReferenceId": 1, "trendName": "Trend"}], "version": 0})"));
    // Every document refuses any other version before reading a member.
    for (const auto& read : std::initializer_list<std::function<void(const lumo::json&)>>{
             [](const lumo::json& j) { item_config::from_json(j); },
             [](const lumo::json& j) { statement_config::from_json(j); },
             [](const lumo::json& j) { recipe_config::from_json(j); },
             [](const lumo::json& j) { initial_user_config::from_json(j); },
             [](const lumo::json& j) { recorder_config::from_json(j); }}) {
        try {
            read(parse(R"({"version": 1, "bogus": 1})"));
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid configuration version");
        }
    }
}

TEST(RecorderConfig, FileStartsWithoutTheDefaultTrend) {
    EXPECT_EQ(recorder_config::to_json(recorder_config::from_json(parse(R"({"version": 0})"))),
              parse(R"({"recorders": [], "trends": [], "version": 0})"));
}

TEST(RecorderConfig, ReadsEitherSpellingAndWritesCamelCase) {
    const auto config = recorder_config::from_json(parse(R"js({"version": 0, "recorders": [
        {"recorderName": "camel", "databasePath": "C:\\data\\rec.sqlite", "commitInterval": 1000,
         "recordingInterval": 500, "items": [{"itemAlias": "a"}], "toggleCondition": null},
        {"recorder_name": "snake", "recorderName": "ignored", "database_path": "internal:hmi",
         "commit_interval": 1, "recording_interval": 2, "max_age": 3, "optional": true, "hidden": true,
         "start_paused": true, "manual_mode": true, "integrity_check_behavior": "unclean_shutdown",
         "sync_mode": "off", "description": "d", "items": [{"item_alias": "b", "aggregate": "med"}],
         "trigger_condition": {"condition": [1, ">"], "numeric_type": "hex", "item": "t"}}],
      "trends": [{"trendName": "t", "items": [{"itemAlias": "a", "recorderName": "camel"}], "objectReferenceId": 0}]})js"));
    ASSERT_EQ(config.recorders.size(), 2u);
    const auto& camel = config.recorders[0];
    EXPECT_EQ(camel.commit_interval, std::chrono::seconds(1));
    EXPECT_EQ(camel.max_age, std::chrono::milliseconds(0));
    EXPECT_EQ(camel.integrity_check_behavior, recorder_config::recorder_t::integrity_check_behavior_t::quick_checks);
    EXPECT_EQ(camel.sync_mode, data_recorder_sync_mode::automatic);
    EXPECT_EQ(camel.items.at(0).aggregate, data_recorder_aggregate::last);
    EXPECT_EQ(config.recorders[1].recorder_name, "snake");

    const auto written = recorder_config::to_json(config);
    EXPECT_EQ(written["recorders"][0], parse(R"({"commitInterval": 1000, "databasePath": "C:/data/rec.sqlite",
        "description": null, "hidden": false, "integrityCheckBehavior": "quickChecks",
        "items": [{"aggregate": "last", "itemAlias": "a"}], "manualMode": false, "maxAge": 0, "optional": false,
        "recorderName": "camel", "recordingInterval": 500, "startPaused": false, "syncMode": "automatic",
        "toggleCondition": null, "triggerCondition": null})"));
    EXPECT_EQ(written["recorders"][1]["integrityCheckBehavior"], "uncleanShutdown");
    EXPECT_EQ(written["recorders"][1]["triggerCondition"],
              parse(R"({"condition": [1, ">"], "item": "t", "numericType": "hex"})"));
    EXPECT_EQ(recorder_config::from_json(written).recorders[1], config.recorders[1]);
}

TEST(RecorderConfig, ErrorPaths) {
    const auto base = parse(R"({"version": 0,
        "recorders": [{"recorderName": "r", "databasePath": "p", "commitInterval": 1, "recordingInterval": 1,
                       "items": [{"itemAlias": "a"}]}],
        "trends": [{"trendName": "t", "items": [{"itemAlias": "a", "recorderName": "r"}], "objectReferenceId": 1}]})");
    struct row {
        const char* list;
        const char* patch;
        const char* path;
        frame_view leaf;
    } rows[] = {
        {"recorders",
         R"({"commitInterval": null})",
         "recorders[0].commit_interval",
         {"commit_interval", "missing struct member", ""}},
        {"recorders",
         R"({"commitInterval": 1000.0})",
         "recorders[0].commit_interval",
         {"commit_interval", "invalid type", "integer"}},
        {"recorders",
         R"({"integrityCheckBehavior": "QuickChecks"})",
         "recorders[0].integrity_check_behavior",
         {"integrity_check_behavior", "invalid value", ""}},
        {"recorders",
         R"({"items": [{"aggregate": "avg"}]})",
         "recorders[0].items[0].item_alias",
         {"item_alias", "missing struct member", ""}},
        {"recorders",
         R"({"toggleCondition": {"condition": ["<"], "numericType": "bin", "item": "a"}})",
         "recorders[0].toggle_condition",
         {"", "exception", ""}},
        {"trends",
         R"({"objectReferenceId": null})",
         "trends[0].object_reference_id",
         {"object_reference_id", "missing struct member", ""}},
        {"trends", R"({"items": null})", "trends[0].items", {"items", "missing struct member", ""}},
        {"trends",
         R"({"items": [{"itemAlias": "a"}]})",
         "trends[0].items[0].recorder_name",
         {"recorder_name", "missing struct member", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.patch);
        auto doc = base;
        doc[r.list][0].merge_patch(parse(r.patch));
        testing::expect_failure_at([&] { recorder_config::from_json(doc); }, r.path, r.leaf);
    }
}

TEST(RecipeConfig, ValueTypesAndMetadata) {
    const auto config = recipe_config::from_json(parse(R"({"version": 0, "recipeTemplates": [
        {"templateName": "t", "items": [{"itemAlias": "a", "rank": -3}], "description": null,
         "metadata": {"batch": {"defaultValue": "x", "valueType": {"type": "u16"}},
                      "size": {"value_type": {"type": "int", "array_type": "vector", "array_size": 10,
                                              "extended_type": 4}, "label": "L"},
                      "fixed": {"valueType": {"type": "undefined", "array_type": "array", "array_size": 3}},
                      "blank": {}}},
        {"templateName": "t"}]})"));
    ASSERT_EQ(config.recipe_templates.size(), 2u);
    const auto& metadata = config.recipe_templates[0].metadata;
    EXPECT_EQ(metadata.at("size").value_type,
              (v2::io_data_type{v2::io_data_type::i32, 4, v2::io_data_type::vector, 0}));
    EXPECT_EQ(metadata.at("fixed").value_type,
              (v2::io_data_type{v2::io_data_type::empty, 0, v2::io_data_type::array, 3}));
    EXPECT_EQ(recipe_config::to_json(config), parse(R"({"recipeTemplates": [
        {"description": null, "items": [{"itemAlias": "a", "rank": -3}], "templateName": "t", "metadata": {
          "batch": {"defaultValue": "x", "label": null,
                    "valueType": {"array_size": 0, "array_type": "scalar", "extended_type": 0, "type": "u16"}},
          "blank": {"defaultValue": null, "label": null,
                    "valueType": {"array_size": 0, "array_type": "scalar", "extended_type": 0, "type": "empty"}},
          "fixed": {"defaultValue": null, "label": null,
                    "valueType": {"array_size": 3, "array_type": "array", "extended_type": 0, "type": "empty"}},
          "size": {"defaultValue": null, "label": "L",
                   "valueType": {"array_size": 0, "array_type": "vector", "extended_type": 4, "type": "i32"}}}},
        {"description": null, "items": [], "metadata": {}, "templateName": "t"}], "version": 0})"));
    EXPECT_EQ(recipe_config::from_json(recipe_config::to_json(config)), config);
    // JSON equality does not tell signed from unsigned numbers; the readers do.
    const auto written = recipe_config::to_json(config)["recipeTemplates"][0];
    EXPECT_TRUE(written["metadata"]["fixed"]["valueType"]["array_size"].is_number_unsigned());
    EXPECT_TRUE(written["metadata"]["size"]["valueType"]["extended_type"].is_number_unsigned());
    EXPECT_TRUE(written["items"][0]["rank"].is_number_integer() && !written["items"][0]["rank"].is_number_unsigned());
}

TEST(RecipeConfig, ErrorPaths) {
    struct row {
        const char* templ;
        const char* path;
        frame_view leaf;
    } rows[] = {
        {R"({"items": []})", "recipe_templates[0].template_name", {"template_name", "missing struct member", ""}},
        {R"({"templateName": "t", "items": [{"itemAlias": "a", "rank": 2.0}]})",
         "recipe_templates[0].items[0].rank",
         {"rank", "invalid type", "integer"}},
        {R"({"templateName": "t", "metadata": []})", "recipe_templates[0].metadata", {"metadata", "invalid type", ""}},
        {R"({"templateName": "t", "metadata": {"m": {"valueType": {"type": "Int"}}}})",
         "recipe_templates[0].metadata.m.value_type.type",
         {"type", "invalid value", ""}},
        {R"({"templateName": "t", "metadata": {"m": {"valueType": {}}}})",
         "recipe_templates[0].metadata.m.value_type.type",
         {"type", "missing struct member", ""}},
        {R"({"templateName": "t", "metadata": {"m": {"valueType": {"type": "u8", "extended_type": -1}}}})",
         "recipe_templates[0].metadata.m.value_type.extended_type",
         {"extended_type", "invalid type", "unsigned integer"}},
        {R"({"templateName": "t", "metadata": {"m": {"valueType": {"type": "u8", "array_type": 1}}}})",
         "recipe_templates[0].metadata.m.value_type.array_type",
         {"array_type", "invalid type", "string"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.templ);
        testing::expect_failure_at(
            [&] {
                recipe_config::from_json(parse(std::string(R"({"version": 0, "recipeTemplates": [)") + r.templ + "]}"));
            },
            r.path, r.leaf);
    }
    EXPECT_EQ(testing::leaf_of([] { recipe_config::from_json(parse(R"({"version": 0})")); }),
              (frame_view{"recipe_templates", "missing struct member", ""}));
    // A value type without a name cannot be written.
    recipe_config unnamed;
    unnamed.recipe_templates.emplace_back().metadata["m"].value_type.type = 15;
    EXPECT_THROW(recipe_config::to_json(unnamed), lumo::serialization::serialization_error);
}

TEST(InitialUserConfig, ReadsBothSpellingsAndRequiresEveryList) {
    const auto config = initial_user_config::from_json(parse(R"({"version": 0, "initial_users": {
        "primary_user": "admin", "primaryUser": "ignored", "custom_username": true,
        "groups": [{"groupname": "ops", "members": []}],
        "users": [{"username": "admin", "groups": ["ops"], "locale_id": "de"}, {"username": "x", "groups": []}]}})"));
    EXPECT_EQ(config.initial_users.primary_user, "admin");
    EXPECT_EQ(config.initial_users.users[0].locale_id, "de");
    EXPECT_FALSE(config.initial_users.users[1].locale_id);
    EXPECT_EQ(initial_user_config::to_json(config)["initialUsers"]["users"][1],
              parse(R"({"groups": [], "localeId": null, "username": "x"})"));
    EXPECT_EQ(initial_user_config::from_json(initial_user_config::to_json(config)), config);

    struct row {
        const char* patch;
        const char* path;
        frame_view leaf;
    } rows[] = {
        {R"({"customUsername": null})",
         "initial_users.custom_username",
         {"custom_username", "missing struct member", ""}},
        {R"({"customUsername": "true"})",
         "initial_users.custom_username",
         {"custom_username", "invalid type", "boolean"}},
        {R"({"groups": [{"groupname": "g"}]})",
         "initial_users.groups[0].members",
         {"members", "missing struct member", ""}},
        {R"({"groups": [{"groupname": "g", "members": ["a", 5]}]})",
         "initial_users.groups[0].members[1]",
         {"[1]", "invalid type", "string"}},
        {R"({"users": [{"username": "u"}]})", "initial_users.users[0].groups", {"groups", "missing struct member", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.patch);
        auto doc = parse(R"({"version": 0, "initialUsers": {"primaryUser": "", "customUsername": false, "groups": [],
                                                            "users": []}})");
        doc["initialUsers"].merge_patch(parse(r.patch));
        testing::expect_failure_at([&] { initial_user_config::from_json(doc); }, r.path, r.leaf);
    }
}

}  // namespace
}  // namespace lumo::kivo
