#include <lumo/kivo/config_saver/config_saver.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/thread_pool.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/test/temp_dir.hpp>

namespace {

using namespace std::chrono_literals;
using lumo::kivo::config_file;
using lumo::kivo::config_saver;

// A timer the test fires by hand: it records every arming and keeps the one pending callback.
struct manual_timer_control {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> arms;
    std::function<void()> pending;

    bool fire() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            callback = std::exchange(pending, nullptr);
        }
        if (!callback) return false;
        callback();
        return true;
    }
    std::function<void()> take() {
        std::lock_guard lock(mutex);
        return std::exchange(pending, nullptr);
    }
    std::vector<std::chrono::milliseconds> armed() {
        std::lock_guard lock(mutex);
        return arms;
    }
};

class manual_timer final : public lumo::kivo::save_timer {
public:
    explicit manual_timer(std::shared_ptr<manual_timer_control> c) : c_(std::move(c)) {}
    void arm(std::chrono::milliseconds delay, std::function<void()> on_expiry) override {
        std::lock_guard lock(c_->mutex);
        c_->arms.push_back(delay);
        c_->pending = std::move(on_expiry);
    }
    void cancel() noexcept override {
        std::lock_guard lock(c_->mutex);
        c_->pending = nullptr;
    }

private:
    std::shared_ptr<manual_timer_control> c_;
};

struct captured_log {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("P:test", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    captured_log() { logger->set_pattern("%l %v"); }
    std::string str() {
        logger->flush();
        return text.str();
    }
};

struct fixture {
    std::shared_ptr<manual_timer_control> timer = std::make_shared<manual_timer_control>();
    std::mutex mutex;
    std::vector<config_file> written;
    std::function<void(config_file)> on_write;  // runs before a write counts; may throw
    captured_log log;

    std::unique_ptr<config_saver> make() {
        return std::make_unique<config_saver>(
            std::make_unique<manual_timer>(timer),
            [this](config_file f) {
                if (on_write) on_write(f);
                std::lock_guard lock(mutex);
                written.push_back(f);
            },
            log.logger);
    }
    std::vector<config_file> writes() {
        std::lock_guard lock(mutex);
        return written;
    }
};

TEST(config_saver, marks_within_the_delay_give_one_write_per_file) {
    fixture f;
    auto saver = f.make();
    saver->mark_dirty(config_file::items);
    saver->mark_dirty(config_file::items);
    saver->mark_dirty(config_file::items);
    saver->mark_dirty(config_file::alarms);
    saver->mark_dirty(config_file::project);
    EXPECT_EQ(f.timer->armed(), (std::vector{100ms}));
    EXPECT_EQ(saver->dirty_mask(), 0x15u);

    // Changes came after arming: the first expiry only waits once more.
    ASSERT_TRUE(f.timer->fire());
    EXPECT_TRUE(f.writes().empty());
    EXPECT_EQ(f.timer->armed(), (std::vector{100ms, 100ms}));

    ASSERT_TRUE(f.timer->fire());
    EXPECT_EQ(f.writes(), (std::vector{config_file::project, config_file::alarms, config_file::items}));
    EXPECT_EQ(saver->dirty_mask(), 0u);
    EXPECT_FALSE(saver->save_pending());
    EXPECT_FALSE(f.timer->fire());

    // A quiet mark is written at the first expiry.
    saver->mark_dirty(config_file::initial_users);
    ASSERT_TRUE(f.timer->fire());
    EXPECT_EQ(f.writes().back(), config_file::initial_users);
    EXPECT_EQ(f.writes().size(), 4u);
    EXPECT_EQ(lumo::kivo::config_file_stem(config_file::initial_users), "initial_users");
}

TEST(config_saver, a_mark_during_a_save_is_never_lost) {
    fixture f;
    auto saver = f.make();
    int calls = 0;
    f.on_write = [&](config_file) {
        if (++calls == 1) saver->mark_dirty(config_file::items);
    };
    saver->mark_dirty(config_file::items);
    ASSERT_TRUE(f.timer->fire());
    // The running save sees the new mark and writes the file once more; the timer the mark armed finds
    // nothing left.
    EXPECT_EQ(f.writes().size(), 2u);
    EXPECT_EQ(saver->dirty_mask(), 0u);
    EXPECT_TRUE(saver->save_pending());
    ASSERT_TRUE(f.timer->fire());
    EXPECT_EQ(f.writes().size(), 2u);
    EXPECT_FALSE(saver->save_pending());

    // A mark of a file the save has already passed: the save goes round once more for it.
    calls = 0;
    f.on_write = [&](config_file file) {
        if (file == config_file::items && ++calls == 1) saver->mark_dirty(config_file::project);
    };
    saver->mark_dirty(config_file::items);
    ASSERT_TRUE(f.timer->fire());
    EXPECT_EQ(f.writes(),
              (std::vector{config_file::items, config_file::items, config_file::items, config_file::project}));
    EXPECT_EQ(saver->dirty_mask(), 0u);
}

TEST(config_saver, destruction_right_after_a_mark_writes_it_and_a_late_callback_does_nothing) {
    fixture f;
    auto saver = f.make();
    saver->mark_dirty(config_file::extensions);
    const auto late = f.timer->take();  // as if the timer had already expired on another thread
    ASSERT_TRUE(late);
    saver.reset();
    EXPECT_EQ(f.writes(), (std::vector{config_file::extensions}));
    late();
    EXPECT_EQ(f.writes().size(), 1u);
}

TEST(config_saver, a_failed_write_is_logged_kept_dirty_and_retried_with_growing_delays) {
    fixture f;
    auto saver = f.make();
    int failures_left = 2;
    f.on_write = [&](config_file file) {
        if (file == config_file::items && failures_left-- > 0) throw std::runtime_error("disk full");
    };
    saver->mark_dirty(config_file::items);
    saver->mark_dirty(config_file::alarms);
    ASSERT_TRUE(f.timer->fire());  // rearm
    ASSERT_TRUE(f.timer->fire());  // save: alarms written, items fails
    EXPECT_EQ(f.writes(), (std::vector{config_file::alarms}));
    EXPECT_EQ(saver->dirty_mask(), static_cast<std::uint32_t>(config_file::items));
    EXPECT_NE(f.log.str().find("error Failed to save configuration file \"items.json\", it stays marked for the "
                               "next save: disk full"),
              std::string::npos)
        << f.log.str();

    ASSERT_TRUE(f.timer->fire());  // first retry fails again
    ASSERT_TRUE(f.timer->fire());  // second retry succeeds
    EXPECT_EQ(f.writes(), (std::vector{config_file::alarms, config_file::items}));
    EXPECT_EQ(f.timer->armed(), (std::vector{100ms, 100ms, 1000ms, 2000ms}));
    EXPECT_EQ(saver->dirty_mask(), 0u);
    EXPECT_FALSE(saver->save_pending());

    // Not even an exception of no standard type escapes, and the explicit save retries the same way.
    f.on_write = [](config_file) { throw 42; };
    saver->mark_dirty(config_file::access);
    const auto callback = f.timer->take();
    EXPECT_EQ(saver->save_dirty(), static_cast<std::uint32_t>(config_file::access));
    EXPECT_TRUE(saver->save_pending());
    f.on_write = nullptr;
    callback();  // the cycle the mark started writes the failed file as well
    EXPECT_EQ(f.writes().back(), config_file::access);
    EXPECT_EQ(saver->dirty_mask(), 0u);
    EXPECT_FALSE(saver->save_pending());
}

// The project's path: records serialised under their own lock and written to the config area. A change made
// just before the project goes away is on disk afterwards, and a failed file write leaves the old file whole.
TEST(config_saver, project_files_on_disk) {
    lumo::test::temp_dir dir;
    const lumo::kivo::project_storage storage(dir.path());
    std::mutex record_mutex;
    int items_revision = 0;
    auto timer = std::make_shared<manual_timer_control>();
    auto saver = std::make_unique<config_saver>(
        std::make_unique<manual_timer>(timer),
        lumo::kivo::write_config_files_to(storage,
                                          [&](config_file file) {
                                              std::lock_guard lock(record_mutex);
                                              return lumo::json{
                                                  {"file", std::string(lumo::kivo::config_file_stem(file))},
                                                  {"revision", items_revision}};
                                          }),
        nullptr);
    {
        std::lock_guard lock(record_mutex);
        items_revision = 1;
    }
    saver->mark_dirty(config_file::items);
    ASSERT_TRUE(timer->fire());
    EXPECT_EQ(storage.read_config_file("items"), (lumo::json{{"file", "items"}, {"revision", 1}}));

    // The next write cannot replace the file; it stays as it was and the file stays dirty.
    std::filesystem::create_directories(dir / "config" / "items.json.tmp" / "blocker");
    {
        std::lock_guard lock(record_mutex);
        items_revision = 2;
    }
    saver->mark_dirty(config_file::items);
    ASSERT_TRUE(timer->fire());
    EXPECT_EQ(storage.read_config_file("items")["revision"], 1);
    EXPECT_EQ(saver->dirty_mask(), static_cast<std::uint32_t>(config_file::items));

    std::filesystem::remove_all(dir / "config" / "items.json.tmp");
    {
        std::lock_guard lock(record_mutex);
        items_revision = 3;
    }
    saver->mark_dirty(config_file::items);
    saver->mark_dirty(config_file::recipes);
    saver.reset();
    EXPECT_EQ(storage.read_config_file("items")["revision"], 3);
    EXPECT_EQ(storage.read_config_file("recipes")["file"], "recipes");
}

TEST(config_saver, real_timer_writes_a_burst_once_after_the_delay) {
    boost::asio::thread_pool pool(2);
    std::atomic<int> writes{0};
    {
        config_saver saver(
            lumo::kivo::make_steady_save_timer(pool.get_executor()), [&](config_file) { writes.fetch_add(1); },
            nullptr);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) saver.mark_dirty(config_file::items);
        for (int i = 0; i < 500 && (writes.load() == 0 || saver.save_pending()); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(writes.load(), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    }
    EXPECT_EQ(writes.load(), 1);  // nothing left for the destructor
    pool.join();
}

// Four threads change files while saves run on a two-thread pool and a fifth thread forces saves: every
// file's last change reaches its write, and no two writes ever overlap.
TEST(config_saver, concurrent_marks_and_saves_lose_no_change) {
    boost::asio::thread_pool pool(2);
    std::array<std::atomic<int>, 9> version{};
    std::array<int, 9> saved{};
    std::atomic<bool> writing{false};
    std::atomic<int> overlaps{0};
    const auto index = [](config_file f) {
        return static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(f)));
    };
    {
        config_saver saver(
            lumo::kivo::make_steady_save_timer(pool.get_executor()),
            [&](config_file f) {
                if (writing.exchange(true)) overlaps.fetch_add(1);
                saved[index(f)] = version[index(f)].load();
                writing.store(false);
            },
            nullptr);
        std::atomic<bool> stop{false};
        std::thread saver_thread([&] {
            while (!stop.load()) {
                saver.save_dirty();
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> markers;
        for (int t = 0; t < 4; ++t) {
            markers.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    const auto file = lumo::kivo::all_config_files[(t * 7 + i) % 9];
                    version[index(file)].fetch_add(1);
                    saver.mark_dirty(file);
                    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
                }
            });
        }
        for (auto& m : markers) m.join();
        stop.store(true);
        saver_thread.join();
        for (int i = 0; i < 1000 && (saver.save_pending() || saver.dirty_mask() != 0); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(saver.dirty_mask(), 0u);
    }
    pool.join();
    EXPECT_EQ(overlaps.load(), 0);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(saved[i], version[i].load()) << i;
}

}  // namespace
