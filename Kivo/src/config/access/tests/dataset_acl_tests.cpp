#include <lumo/kivo/access/dataset_updater_acl.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

using lumo::kivo::dataset_updater_acl;
using lumo::kivo::dataset_upgrader;
using lumo::kivo::shared_access_config_data;
using lumo::kivo::api::access_value;
using entry_t = lumo::kivo::access_config::api_acl_t::api_acl_entry_t;

bool upgrade(shared_access_config_data& config) {
    dataset_upgrader upgrader(
        std::make_shared<spdlog::logger>("dataset", std::make_shared<spdlog::sinks::null_sink_mt>()));
    upgrader.add("acl", std::make_unique<dataset_updater_acl>(config));
    return upgrader.run();
}

entry_t entry(access_value def, std::initializer_list<std::pair<const char*, access_value>> groups) {
    entry_t e;
    e.default_ = def;
    for (const auto& [g, v] : groups) e.groups.emplace(g, v);
    return e;
}

std::optional<access_value> grant_of(const shared_access_config_data& c, const char* path, const char* group) {
    const auto it = c.config.api_acl.root.find(std::string_view(path));
    if (it == c.config.api_acl.root.end()) return std::nullopt;
    const auto g = it->second.groups.find(std::string_view(group));
    if (g == it->second.groups.end()) return std::nullopt;
    return g->second;
}

std::optional<access_value> default_of(const shared_access_config_data& c, const char* path) {
    const auto it = c.config.api_acl.root.find(std::string_view(path));
    if (it == c.config.api_acl.root.end()) return std::nullopt;
    return it->second.default_;
}

constexpr auto allowed = access_value::allow;
constexpr auto inherit = access_value::inherit;

// A rule of each step, and the first version that carries it.
struct added_rule {
    std::int64_t since;  // present in a list stepped from any version below this
    const char* path;
    const char* group;  // nullptr: a default rule
};

const added_rule rules[] = {
    {1, "alarm.query", "@user"},
    {1, "thread", "admin"},
    {1, "thread.reply.list", "@user"},
    {1, "trend2.subscribe", "@user"},
    {2, "recorder.stop", "@user"},
    {4, "trend2.unsubscribe", "@user"},
    {5, "audit", "auditor"},
    {5, "audit.custom", "@user"},
    {7, "user.realms", nullptr},
    {8, "kivo.now", nullptr},
    {9, "session", "admin"},
    {10, "trusted_network", "admin"},
    {11, "user.mfa_setup", "@user"},
    {11, "user.mfa_verify", nullptr},
    {12, "session.info", nullptr},
    {13, "cert.list", "@user"},
    {13, "user.relogin_cancel", "@user"},
    {14, "util.istrusted", nullptr},
    {15, "acl.test", nullptr},
    {16, "user.login_list", nullptr},
    {17, "cert.inspect", "@user"},
    {18, "user.generate_recovery_keys", "@user"},
    {19, "user.create_initial", "@nousers"},
    {19, "user.initialize", nullptr},
};

TEST(DatasetAcl, EveryStartingVersionReachesTheLatestRules) {
    for (std::int64_t start = 0; start <= 19; ++start) {
        SCOPED_TRACE(start);
        shared_access_config_data c;
        c.config.api_acl.defaults_version = start;
        ASSERT_TRUE(upgrade(c));
        EXPECT_EQ(c.config.api_acl.defaults_version, 19);
        for (const auto& r : rules) {
            SCOPED_TRACE(r.path);
            const bool expected = start < r.since;
            if (r.group)
                EXPECT_EQ(grant_of(c, r.path, r.group) == allowed, expected);
            else
                EXPECT_EQ(default_of(c, r.path) == allowed, expected);
        }
        if (start == 19) {
            EXPECT_TRUE(c.config.api_acl.root.empty());
        }
    }
}

TEST(DatasetAcl, WithoutAVersionNothingIsTouched) {
    shared_access_config_data c;
    c.config.api_acl.root.emplace("acl", entry(allowed, {}));
    EXPECT_FALSE(upgrade(c));
    EXPECT_FALSE(c.config.api_acl.defaults_version);
    ASSERT_EQ(c.config.api_acl.root.size(), 1u);
    EXPECT_EQ(default_of(c, "acl"), allowed);
}

TEST(DatasetAcl, StepsRespectWhatTheListAlreadyHolds) {
    struct {
        const char* name;
        std::int64_t start;
        std::map<std::string, entry_t> before;
        std::function<void(const shared_access_config_data&)> check;
    } cases[] = {
        {"a grant never overrides a group's value",
         0,
         {{"alarm.query", entry(inherit, {{"@user", access_value::deny}})}},
         [](const auto& c) { EXPECT_EQ(grant_of(c, "alarm.query", "@user"), access_value::deny); }},
        {"the entry acl goes",
         2,
         {{"acl", entry(allowed, {{"admin", allowed}})}},
         [](const auto& c) { EXPECT_FALSE(default_of(c, "acl")); }},
        {"fs admin-only loses its grant",
         5,
         {{"fs", entry(inherit, {{"admin", allowed}})}},
         [](const auto& c) {
             EXPECT_TRUE(default_of(c, "fs"));
             EXPECT_FALSE(grant_of(c, "fs", "admin"));
         }},
        {"fs with another group stays",
         5,
         {{"fs", entry(inherit, {{"admin", allowed}, {"ops", allowed}})}},
         [](const auto& c) { EXPECT_EQ(grant_of(c, "fs", "admin"), allowed); }},
        {"fs with admin not allowed stays",
         5,
         {{"fs", entry(inherit, {{"admin", access_value::initial}})}},
         [](const auto& c) { EXPECT_EQ(grant_of(c, "fs", "admin"), access_value::initial); }},
        {"fs with its own default stays",
         5,
         {{"fs", entry(allowed, {{"admin", allowed}})}},
         [](const auto& c) { EXPECT_EQ(grant_of(c, "fs", "admin"), allowed); }},
        {"user.list default reset when present",
         15,
         {{"user.list", entry(allowed, {{"admin", allowed}})}},
         [](const auto& c) {
             EXPECT_EQ(default_of(c, "user.list"), inherit);
             EXPECT_EQ(grant_of(c, "user.list", "admin"), allowed);
         }},
        {"user.list not created", 15, {}, [](const auto& c) { EXPECT_FALSE(default_of(c, "user.list")); }},
        {"initial user rules replaced",
         18,
         {{"user.add", entry(inherit, {{"@nousers", allowed}})},
          {"usergroup.add", entry(inherit, {{"@nousers", allowed}})},
          {"user.create_initial", entry(inherit, {{"@nousers", access_value::initial}})}},
         [](const auto& c) {
             EXPECT_FALSE(default_of(c, "user.add"));
             EXPECT_FALSE(default_of(c, "usergroup.add"));
             EXPECT_EQ(grant_of(c, "user.create_initial", "@nousers"), access_value::initial);
         }},
        {"customised user.add stays",
         18,
         {{"user.add", entry(allowed, {{"@nousers", allowed}})},
          {"usergroup.add", entry(inherit, {{"@nousers", allowed}, {"admin", allowed}})}},
         [](const auto& c) {
             EXPECT_EQ(default_of(c, "user.add"), allowed);
             EXPECT_EQ(grant_of(c, "usergroup.add", "admin"), allowed);
         }},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.name);
        shared_access_config_data c;
        c.config.api_acl.defaults_version = t.start;
        for (auto& [path, e] : t.before) c.config.api_acl.root.emplace(path, e);
        ASSERT_TRUE(upgrade(c));
        t.check(c);
    }
}

TEST(DatasetAcl, VersionArithmetic) {
    shared_access_config_data c;
    dataset_updater_acl u(c);
    EXPECT_EQ(u.next_version(0), 2);
    EXPECT_EQ(u.next_version(1), 2);
    EXPECT_EQ(u.next_version(18), 19);
    EXPECT_EQ(u.next_version(19), -1);
    EXPECT_FALSE(u.can_update(-1));
    EXPECT_EQ(u.update(1), 2);
    EXPECT_EQ(u.update(19), -1);
}

}  // namespace
