#include <lumo/kivo/dataset/dataset_updater.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using lumo::kivo::dataset_updater;
using lumo::kivo::dataset_upgrader;

// A dataset kept in memory whose steps are given by a table from version to the version it yields
// (-1: the step reports failure; -2: the step throws).
class scripted_updater : public dataset_updater {
public:
    scripted_updater(std::int64_t version, std::int64_t latest, std::map<std::int64_t, std::int64_t> steps)
        : version_(version), latest_(latest), steps_(std::move(steps)) {}

    std::int64_t get_version() override { return version_; }
    void set_version(std::int64_t v) override {
        version_ = v;
        stored.push_back(v);
    }
    std::int64_t latest_version() override { return latest_; }
    bool can_update(std::int64_t v) override { return steps_.count(v) != 0; }
    std::int64_t next_version(std::int64_t v) override { return steps_.count(v) ? steps_[v] : -1; }
    std::int64_t update(std::int64_t v) override {
        const auto it = steps_.find(v);
        if (it == steps_.end()) return -1;
        if (it->second == -2) throw std::runtime_error("step failed");
        return it->second;
    }

    std::vector<std::int64_t> stored;

private:
    std::int64_t version_;
    std::int64_t latest_;
    std::map<std::int64_t, std::int64_t> steps_;
};

struct captured_log {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    captured_log() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%l|%v");
        logger = std::make_shared<spdlog::logger>("dataset", sink);
        logger->set_level(spdlog::level::trace);
    }
};

TEST(DatasetUpgrader, StepsAndMessages) {
    struct {
        const char* name;
        std::int64_t version, latest;
        std::map<std::int64_t, std::int64_t> steps;
        bool ok;
        std::int64_t final_version;
        std::vector<std::string> log;
    } cases[] = {
        {"up to date", 3, 3, {}, true, 3, {}},
        {"two steps, one skipping a version",
         0,
         5,
         {{0, 4}, {4, 5}},
         true,
         5,
         {"debug|Upgrading dataset 'd' from version 0 to 5", "trace|Running update tasks on dataset 'd' version 0",
          "trace|Dataset 'd' is now version 4", "trace|Running update tasks on dataset 'd' version 4",
          "trace|Dataset 'd' is now version 5"}},
        {"newer than known",
         7,
         5,
         {},
         true,
         7,
         {"warning|Dataset version is more recent than the latest known one.\n  name(): d\n  current_version(): 7\n"
          "  most_recent_known(): 5"}},
        {"step fails",
         1,
         3,
         {{1, -1}},
         false,
         1,
         {"debug|Upgrading dataset 'd' from version 1 to 3", "trace|Running update tasks on dataset 'd' version 1",
          "error|Failed to update dataset.\n  name(): d\n  from_version(): 1\n  to_version(): -1",
          "error|Unable to fully upgrade dataset due to incomplete upgrade path. This is a bug.\n"
          "  dataset_name(): d\n  current_version(): 1\n  target_version(): 3"}},
        {"step does not advance",
         1,
         3,
         {{1, 1}},
         false,
         1,
         {"debug|Upgrading dataset 'd' from version 1 to 3", "trace|Running update tasks on dataset 'd' version 1",
          "critical|New version should be different from previous one but isn't. This is a bug.\n  name(): d\n"
          "  version(): 1",
          "error|Unable to fully upgrade dataset due to incomplete upgrade path. This is a bug.\n"
          "  dataset_name(): d\n  current_version(): 1\n  target_version(): 3"}},
        {"path ends early",
         0,
         3,
         {{0, 2}},
         false,
         2,
         {"debug|Upgrading dataset 'd' from version 0 to 3", "trace|Running update tasks on dataset 'd' version 0",
          "trace|Dataset 'd' is now version 2",
          "error|Unable to fully upgrade dataset due to incomplete upgrade path. This is a bug.\n"
          "  dataset_name(): d\n  current_version(): 2\n  target_version(): 3"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        captured_log log;
        auto updater = std::make_unique<scripted_updater>(c.version, c.latest, c.steps);
        auto* seen = updater.get();
        dataset_upgrader upgrader(log.logger);
        upgrader.add("d", std::move(updater));
        EXPECT_EQ(upgrader.run(), c.ok);
        EXPECT_EQ(seen->get_version(), c.final_version);
        std::string expected;
        for (const auto& line : c.log) expected += line + "\n";
        EXPECT_EQ(log.out.str(), expected);
    }
}

TEST(DatasetUpgrader, OneFailureDoesNotStopTheOthers) {
    captured_log log;
    dataset_upgrader upgrader(log.logger);
    auto broken = std::make_unique<scripted_updater>(0, 2, std::map<std::int64_t, std::int64_t>{{0, -1}});
    auto good = std::make_unique<scripted_updater>(0, 2, std::map<std::int64_t, std::int64_t>{{0, 1}, {1, 2}});
    auto* good_seen = good.get();
    upgrader.add("broken", std::move(broken));
    upgrader.add("good", std::move(good));
    EXPECT_FALSE(upgrader.run());
    EXPECT_EQ(good_seen->get_version(), 2);
    EXPECT_EQ(good_seen->stored, (std::vector<std::int64_t>{1, 2}));
}

TEST(DatasetUpgrader, AddingANameAgainReplacesItAtTheEnd) {
    captured_log log;
    dataset_upgrader upgrader(log.logger);
    auto first = std::make_unique<scripted_updater>(0, 1, std::map<std::int64_t, std::int64_t>{{0, -1}});
    auto second = std::make_unique<scripted_updater>(0, 1, std::map<std::int64_t, std::int64_t>{{0, 1}});
    auto* second_seen = second.get();
    upgrader.add("recipes", std::move(first));
    upgrader.add("userdata", std::make_unique<scripted_updater>(1, 1, std::map<std::int64_t, std::int64_t>{}));
    upgrader.add("recipes", std::move(second));
    EXPECT_EQ(upgrader.names(), (std::vector<std::string_view>{"userdata", "recipes"}));
    EXPECT_TRUE(upgrader.run());  // the failing first updater is gone
    EXPECT_EQ(second_seen->get_version(), 1);
}

TEST(DatasetUpgrader, AThrowingStepLeavesTheRunWithEarlierVersionsStored) {
    captured_log log;
    dataset_upgrader upgrader(log.logger);
    auto updater =
        std::make_unique<scripted_updater>(0, 3, std::map<std::int64_t, std::int64_t>{{0, 1}, {1, 2}, {2, -2}});
    auto* seen = updater.get();
    upgrader.add("d", std::move(updater));
    EXPECT_THROW(upgrader.run(), std::runtime_error);
    EXPECT_EQ(seen->get_version(), 2);
}

}  // namespace
