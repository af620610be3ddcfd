// The loaded projects' sites as the root sees them: read once per load, read anew after a reload, gone after
// the unload.

#include <lumo/kivo/http_providers/project_web_files.hpp>

#include <gtest/gtest.h>

#include <map>

namespace {

using lumo::kivo::project_site;
using lumo::kivo::project_site_cache;

struct loaded_project {
    std::filesystem::path folder;
};

TEST(project_sites, a_site_lives_as_long_as_the_load_it_was_read_from) {
    std::map<std::string, std::shared_ptr<loaded_project>, std::less<>> loaded;
    int reads = 0;
    project_site_cache cache(
        [&](std::string_view name) -> std::shared_ptr<void> {
            const auto it = loaded.find(name);
            return it == loaded.end() ? nullptr : it->second;
        },
        [&](const std::shared_ptr<void>& owner) {
            ++reads;
            return project_site{std::static_pointer_cast<loaded_project>(owner)->folder / "assets", {}};
        });

    EXPECT_EQ(cache.find_project_site("demo"), nullptr);
    loaded["demo"] = std::make_shared<loaded_project>(loaded_project{"/p/demo"});
    const auto first = cache.find_project_site("demo");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->assets_directory, "/p/demo/assets");
    EXPECT_EQ(cache.find_project_site("demo"), first);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cache.find_project_site("Demo"), nullptr);  // names are exact

    // Unloaded: no site, even though the old one is still held by a request.
    loaded.erase("demo");
    EXPECT_EQ(cache.find_project_site("demo"), nullptr);

    // Loaded again from another folder: a new site.
    loaded["demo"] = std::make_shared<loaded_project>(loaded_project{"/q/demo"});
    const auto second = cache.find_project_site("demo");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->assets_directory, "/q/demo/assets");
    EXPECT_EQ(reads, 2);
}

}  // namespace
