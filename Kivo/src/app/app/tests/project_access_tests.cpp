// The access commands' hooks into a real (bare) project: changes mark "access.json" for the save, the project's
// rights lookups follow the access groups, and a deleted group leaves the item and method definitions.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <lumo/kivo/io_commands/client_io.hpp>
#include <lumo/kivo/item_commands/testing/project_api_harness.hpp>
#include <lumo/kivo/project/project.hpp>

#include "project_access_services.hpp"

namespace {

using namespace lumo::kivo;

TEST(ProjectAccess, ManagerChangesReachTheProject) {
    auto logger = std::make_shared<spdlog::logger>("access", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto items = std::make_shared<shared_item_config>();
    {
        item_config::item_t item;
        item.alias = "motor";
        item.access_group = "ops";
        items->config.items.insert(item);
        item_config::method_t method;
        method.alias = "start";
        method.access_group = "ops";
        items->config.methods.insert(method);
    }
    auto records = std::make_shared<records::memory_record_sink>();
    Project::settings bare;
    bare.name = "demo";
    auto project = Project::create(std::move(bare), manager_with_logger{logger, nullptr}, records, items);
    project->take_config_dirty();

    const auto services = project_access_services({});
    const auto manager = services.access_of(*project);
    ASSERT_TRUE(manager);
    std::error_code error;
    manager->create_access_group("ops", item_access_right_list::parse("admin:3"), std::nullopt, nullptr, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(project->take_config_dirty(), static_cast<std::uint32_t>(config_file::access));
    EXPECT_EQ(project->get_group_rights("ops", error), item_access_right_list::parse("admin:3"));
    EXPECT_FALSE(error);
    EXPECT_EQ(records->records().size(), 1u);

    manager->delete_access_group("ops", nullptr, error);
    ASSERT_FALSE(error);
    services.remove_access_group(*project, "ops");
    project->get_group_rights("ops", error);
    EXPECT_TRUE(error);
    EXPECT_EQ(project->take_config_dirty(),
              static_cast<std::uint32_t>(config_file::access) | static_cast<std::uint32_t>(config_file::items));
    EXPECT_FALSE(items->config.items.begin()->access_group);
    EXPECT_FALSE(items->config.methods.begin()->access_group);
    project->stop();
}

// Waits, with a bound, for what another thread delivers.
template <class F>
bool eventually(F&& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

// A client's last "item.info" of the alias, or null before the first.
lumo::json last_info(const lumo::kivo::testing::harness_client& client, std::string_view alias) {
    lumo::json last;
    for (auto& f : client.frames_of("item.info"))
        if (f["data"]["item_alias"] == alias) last = std::move(f["data"]);
    return last;
}

// The values of the alias the client received in "io.values" frames from frame `from` on.
std::vector<lumo::json> values_of(const lumo::kivo::testing::harness_client& client, std::string_view alias,
                                  std::size_t from = 0) {
    std::vector<lumo::json> out;
    const auto frames = client.frames();
    for (std::size_t i = from; i < frames.size(); ++i)
        if (frames[i]["cmd"] == "io.values" && frames[i]["data"].contains(alias))
            out.push_back(frames[i]["data"][std::string(alias)]);
    return out;
}

// Changing an access group through its commands reaches the loaded project's live items and the clients
// subscribed to them, without a reload.
TEST(ProjectAccess, LiveItemsAndSubscriptionsFollowTheirGroup) {
    namespace sdk = lumo::iosdk::v2;
    lumo::kivo::testing::project_api_harness h(
        [](command_registry& registry, auto) { register_access_commands(registry, project_access_services({})); });
    const auto& project = h.project();
    const auto fake = io_test::fake_extension::create();
    project->io_server()->add_source(project->io_server()->make_source("fake", fake));
    fake->set_connectivity(sdk::connectivity_state::connected);
    const auto good = [](std::int64_t v) {
        return sdk::io_data_value(sdk::io_value(v), sdk::io_timestamp(1), sdk::io_data_value::value_quality::good);
    };
    for (const auto& [alias, group] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"tank", "G"}, {"free", std::nullopt}}) {
        item_config::item_t def;
        def.alias = alias;
        def.plc_identifier = sdk::plc_identifier(alias);
        def.io_source = "fake";
        def.interval = std::chrono::milliseconds(100);
        def.access_group = group;
        fake->set_value(def.plc_identifier, good(1));
        std::lock_guard lock(project->item_config()->mutex);
        project->item_config()->config.items.insert(std::move(def));
    }
    {
        item_config::method_t method;
        method.alias = "echo";
        method.plc_identifier = sdk::plc_identifier("echo");
        method.io_source = "fake";
        method.access_group = "G";
        std::lock_guard lock(project->item_config()->mutex);
        project->item_config()->config.methods.insert(std::move(method));
    }
    auto& admin = h.connect();
    // Declared after the harness: it goes first.
    const auto viewer =
        lumo::kivo::testing::connect_harness_client(std::static_pointer_cast<client_project>(project), {"viewers"});
    const auto access_of = [&](std::string_view alias) { return last_info(*viewer, alias)["access"]; };
    const auto tank = [&] { return project->io_server()->find_item("tank"); };
    // Methods take their group's rights at each call.
    const auto may_call = [&] {
        return viewer->call("io.method", {{"name", "echo"}, {"params", 1}})["error"].is_null();
    };

    // Subscribed while the group does not exist: the item has no rights and the viewer may not read it.
    ASSERT_EQ(viewer->call("io.subscribe", {"tank", "free"})["error"], nullptr);
    ASSERT_TRUE(
        eventually([&] { return !last_info(*viewer, "tank").is_null() && !values_of(*viewer, "free").empty(); }));
    ASSERT_TRUE(tank());
    EXPECT_TRUE(tank()->get_access_rights().empty());
    EXPECT_EQ(access_of("tank"), lumo::json::array());
    EXPECT_TRUE(values_of(*viewer, "tank").empty());
    EXPECT_FALSE(may_call());

    // Added: the item takes the group's rights; the viewer is told and gets the current value at once.
    ASSERT_EQ(admin.call("accessgroup.add", {{"group", "G"}, {"access_rights", {{"@user", {"read"}}}}})["error"],
              nullptr);
    EXPECT_EQ(tank()->get_access_rights(), item_access_right_list::parse("@user:1"));
    ASSERT_TRUE(eventually([&] { return values_of(*viewer, "tank") == std::vector<lumo::json>{1}; }));
    EXPECT_EQ(access_of("tank"), lumo::json({"read"}));
    EXPECT_TRUE(may_call());

    // Changed to rights without reading for the viewer: told at once, and no value of the item follows.
    ASSERT_EQ(
        admin.call("accessgroup.set", {{"group", "G"}, {"access_rights", {{"admin", {"read", "write"}}}}})["error"],
        nullptr);
    EXPECT_EQ(tank()->get_access_rights(), item_access_right_list::parse("admin:3"));
    ASSERT_TRUE(eventually([&] { return access_of("tank") == lumo::json::array(); }));
    const auto before_push = viewer->session->frame_count();
    fake->push(sdk::plc_identifier("tank"), good(2));
    fake->push(sdk::plc_identifier("free"), good(2));
    ASSERT_TRUE(eventually([&] { return !values_of(*viewer, "free", before_push).empty(); }));
    EXPECT_TRUE(values_of(*viewer, "tank", before_push).empty());
    EXPECT_FALSE(may_call());
    // A later refresh of the client's subscriptions agrees.
    ASSERT_EQ(viewer->call("io.refresh_info", lumo::json::array())["error"], nullptr);
    EXPECT_TRUE(values_of(*viewer, "tank", before_push).empty());

    // Deleted: the definition no longer names the group and the item has the project's default rights; the viewer
    // is told what those let it do, and reads the current value again when they let it read.
    const auto infos_before = viewer->frames_of("item.info").size();
    const auto before_delete = viewer->session->frame_count();
    ASSERT_EQ(admin.call("accessgroup.del", "G")["error"], nullptr);
    EXPECT_FALSE(tank()->get_access_group());
    EXPECT_EQ(tank()->get_access_rights(), project->get_default_item_access());
    {
        std::lock_guard lock(project->item_config()->mutex);
        for (const auto& def : project->item_config()->config.items) EXPECT_FALSE(def.access_group) << def.alias;
    }
    const bool default_reads = item_access(*viewer->context, *project, *tank()) & 1u;
    ASSERT_TRUE(eventually([&] { return viewer->frames_of("item.info").size() > infos_before; }));
    const auto access = access_of("tank");
    EXPECT_EQ(std::find(access.begin(), access.end(), "read") != access.end(), default_reads) << access.dump();
    EXPECT_EQ(may_call(), default_reads);
    if (default_reads) {
        EXPECT_TRUE(
            eventually([&] { return values_of(*viewer, "tank", before_delete) == std::vector<lumo::json>{2}; }));
    }
}

}  // namespace
