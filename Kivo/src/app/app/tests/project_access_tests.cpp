// The access commands' hooks into a real (bare) project: changes mark "access.json" for the save, the project's
// rights lookups follow the access groups, and a deleted group leaves the item and method definitions.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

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

}  // namespace
