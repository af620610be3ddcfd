#include <stdexcept>

#include <gtest/gtest.h>

#include <lumo/kivo/project_files/statement_config.hpp>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

using testing::frame_view;

const char* const written_statements = R"js({
  "statements": [{
    "statementName": "log",
    "targetDatabase": "custom",
    "sql": "INSERT INTO t VALUES (:v)",
    "deferred": true,
    "description": null,
    "conditions": [{
      "condition": [5, "<>"],
      "numericType": "hex",
      "item": "trigger",
      "edgeMode": true,
      "contextItems": [{"itemAlias": "level", "placeholder": ":v"}]
    }]
  }],
  "version": 0
})js";

TEST(StatementConfig, WrittenFileReadsBackTheSame) {
    const auto config = statement_config::from_json(lumo::json::parse(written_statements));
    ASSERT_EQ(config.statements.size(), 1u);
    const auto& s = config.statements[0];
    EXPECT_EQ(s.target_database, statement_config::statement_t::target_database_t::custom);
    EXPECT_EQ(s.conditions.at(0).numeric_type, event_config::condition_numeric_type::hex);
    EXPECT_EQ(s.conditions.at(0).context_items.at(0).placeholder, ":v");
    EXPECT_EQ(statement_config::to_json(config), lumo::json::parse(written_statements));

    // snake_case keys read the same; when both spellings are present the snake_case one wins,
    // "!=" is written back as "<>" and an absent "deferred" keeps false.
    const auto snake = statement_config::from_json(lumo::json::parse(R"({"version": 0, "statements": [{
        "statement_name": "log", "statementName": "ignored", "target_database": "hmi", "sql": "x",
        "conditions": [{"condition": [5, "!="], "numeric_type": "bin", "item": "a", "edge_mode": false,
                        "context_items": []}], "description": "d"}]})"));
    const auto& t = snake.statements.at(0);
    EXPECT_EQ(t.statement_name, "log");
    EXPECT_FALSE(t.deferred);
    EXPECT_EQ(t.description, "d");
    EXPECT_EQ(statement_config::to_json(snake)["statements"][0]["conditions"][0]["condition"],
              lumo::json::parse(R"([5, "<>"])"));
}

TEST(StatementConfig, EmptyRecordAndVersion) {
    EXPECT_EQ(statement_config::to_json(statement_config{}), lumo::json::parse(R"({"statements": [], "version": 0})"));
    try {
        statement_config::from_json(lumo::json::parse(R"({"version": 1, "statements": []})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration version");
    }
    EXPECT_EQ(testing::leaf_of([] { statement_config::from_json(lumo::json::parse(R"({"version": 0})")); }),
              (frame_view{"statements", "missing struct member", ""}));
}

TEST(StatementConfig, ErrorPaths) {
    const char* const statement = R"({"statementName": "s", "targetDatabase": "hmi", "sql": "x", "conditions": [%s]})";
    // A null in a patch removes the key.
    const char* const event =
        R"({"condition": [1], "numericType": "bin", "item": "a", "edgeMode": false, "contextItems": []})";
    auto doc = [&](std::string statement_patch, std::string event_patch) {
        auto e = lumo::json::parse(event);
        e.merge_patch(lumo::json::parse(event_patch));
        std::string s = statement;
        s.replace(s.find("%s"), 2, e.dump());
        auto j = lumo::json::parse(s);
        j.merge_patch(lumo::json::parse(statement_patch));
        return lumo::json{{"version", std::uint64_t{0}}, {"statements", lumo::json::array({lumo::json{}, j})}};
    };
    struct row {
        const char* statement_patch;
        const char* event_patch;
        const char* path;
        frame_view leaf;
    } rows[] = {
        {R"({"conditions": "x"})", "{}", "statements/[1]/conditions", {"conditions", "invalid type", "array"}},
        {R"({"conditions": null})", "{}", "statements/[1]/conditions", {"conditions", "missing struct member", ""}},
        {R"({"targetDatabase": "HMI"})",
         "{}",
         "statements/[1]/target_database",
         {"target_database", "invalid value", ""}},
        {R"({"targetDatabase": 0})",
         "{}",
         "statements/[1]/target_database",
         {"target_database", "invalid type", "string"}},
        {R"({"deferred": 1})", "{}", "statements/[1]/deferred", {"deferred", "invalid type", "boolean"}},
        {"{}",
         R"({"edgeMode": null})",
         "statements/[1]/conditions/[0]/edge_mode",
         {"edge_mode", "missing struct member", ""}},
        {"{}",
         R"({"contextItems": [{"itemAlias": "a"}]})",
         "statements/[1]/conditions/[0]/context_items/[0]/placeholder",
         {"placeholder", "missing struct member", ""}},
        {"{}", R"({"condition": ">"})", "statements/[1]/conditions/[0]/condition", {"condition", "invalid type", ""}},
        {"{}",
         R"({"condition": [1, null]})",
         "statements/[1]/conditions/[0]/condition/[1]",
         {"[1]", "invalid type", ""}},
        // The dry run of the condition finds one value where ">" needs two.
        {"{}", R"({"condition": [">"]})", "statements/[1]/conditions/[0]", {"[0]", "exception", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto j = doc(r.statement_patch, r.event_patch);
        j["statements"][0] = doc("{}", "{}")["statements"][1];
        const auto read = [&] { statement_config::from_json(j); };
        EXPECT_EQ(testing::path_of(read), r.path);
        EXPECT_EQ(testing::leaf_of(read), r.leaf);
    }
}

}  // namespace
}  // namespace lumo::kivo
