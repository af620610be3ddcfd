// The loaded projects' sites as the root sees them: read once per load, read anew after a reload, gone after
// the unload.

#include <lumo/kivo/http_providers/project_web_files.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// Requests on many threads while the project is loaded and unloaded: every site they get belongs to a load that
// existed, and the cache never hands out a site of an unloaded project once the unload is seen.
TEST(project_sites, requests_race_with_loads_and_unloads) {
    std::mutex mutex;
    std::shared_ptr<loaded_project> current;
    project_site_cache cache(
        [&](std::string_view) -> std::shared_ptr<void> {
            std::lock_guard lock(mutex);
            return current;
        },
        [](const std::shared_ptr<void>& owner) {
            return project_site{std::static_pointer_cast<loaded_project>(owner)->folder, {}};
        });

    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; ++t)
        requests.emplace_back([&] {
            while (!stop.load()) {
                if (auto site = cache.find_project_site("demo")) {
                    EXPECT_EQ(site->assets_directory.parent_path(), "/loads");
                    ++found;
                }
            }
        });
    for (int load = 0; load < 200; ++load) {
        std::lock_guard lock(mutex);
        current = load % 3 == 2 ? nullptr
                                : std::make_shared<loaded_project>(loaded_project{"/loads/" + std::to_string(load)});
        if (load % 20 == 0) std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex);
        current.reset();
    }
    stop = true;
    for (auto& t : requests) t.join();
    EXPECT_EQ(cache.find_project_site("demo"), nullptr);
}

}  // namespace
