#include <lumo/kivo/config_saver/config_saver.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <spdlog/logger.h>

#include <boost/asio/steady_timer.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>

namespace lumo::kivo {

namespace {

enum save_state : std::uint32_t { idle = 0, armed = 1, rearm = 2 };

class steady_save_timer final : public save_timer {
public:
    explicit steady_save_timer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void arm(std::chrono::milliseconds delay, std::function<void()> on_expiry) override {
        std::lock_guard lock(mutex_);
        timer_.expires_after(delay);  // cancels a pending wait
        timer_.async_wait([on_expiry = std::move(on_expiry)](const boost::system::error_code& ec) {
            if (!ec) on_expiry();
        });
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        timer_.cancel();
    }

private:
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
};

}  // namespace

std::string_view config_file_stem(config_file file) noexcept {
    switch (file) {
        case config_file::project:
            return "project";
        case config_file::access:
            return "access";
        case config_file::alarms:
            return "alarms";
        case config_file::extensions:
            return "extensions";
        case config_file::items:
            return "items";
        case config_file::recipes:
            return "recipes";
        case config_file::recorders:
            return "recorders";
        case config_file::statements:
            return "statements";
        case config_file::initial_users:
            return "initial_users";
    }
    return {};
}

std::unique_ptr<save_timer> make_steady_save_timer(boost::asio::any_io_executor executor) {
    return std::make_unique<steady_save_timer>(std::move(executor));
}

// Shared with the timer's callbacks through weak references, so a callback that fires after the saver is
// gone does nothing.
struct config_saver::core : std::enable_shared_from_this<core> {
    std::unique_ptr<save_timer> timer;
    write_function write;
    std::shared_ptr<spdlog::logger> logger;

    std::atomic<std::uint32_t> mask{0};
    std::atomic<std::uint32_t> state{idle};
    std::atomic<bool> closed{false};
    std::mutex timer_mutex;  // orders arming against shutdown
    std::mutex save_mutex;   // one save at a time; held by shutdown while it writes the last time
    unsigned failures = 0;   // consecutive failed saves, under save_mutex

    void arm(std::chrono::milliseconds delay) noexcept {
        try {
            std::lock_guard lock(timer_mutex);
            if (closed.load()) return;
            timer->arm(delay, [weak = weak_from_this()] {
                if (const auto self = weak.lock()) self->on_timer();
            });
        } catch (const std::exception& e) {
            state.store(idle);
            if (logger) logger->error("Failed to start the configuration save timer: {}", e.what());
        } catch (...) {
            state.store(idle);
        }
    }

    void mark(config_file file) noexcept {
        mask.fetch_or(static_cast<std::uint32_t>(file));
        auto s = state.load();
        for (;;) {
            if (s == idle) {
                if (state.compare_exchange_weak(s, armed)) {
                    arm(debounce_delay);
                    return;
                }
            } else if (s == armed) {
                if (state.compare_exchange_weak(s, rearm)) return;
            } else {
                return;
            }
        }
    }

    // Runs on a timer thread; nothing may escape it.
    void on_timer() noexcept {
        auto s = state.load();
        for (;;) {
            if (s == rearm) {
                if (state.compare_exchange_weak(s, armed)) {
                    arm(debounce_delay);
                    return;
                }
            } else if (s == armed) {
                if (state.compare_exchange_weak(s, idle)) break;
            } else {
                return;
            }
        }
        retry_if_failed(save());
    }

    // A failed save is retried later unless a change already started a new cycle, which then writes the
    // failed files too.
    void retry_if_failed(std::uint32_t failed) noexcept {
        if (failed == 0) return;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(save_mutex);
            const auto shift = std::min(failures == 0 ? 0u : failures - 1, 16u);
            delay =
                std::min<std::chrono::milliseconds>(max_retry_delay, first_retry_delay * (std::int64_t{1} << shift));
        }
        auto expected = static_cast<std::uint32_t>(idle);
        if (state.compare_exchange_strong(expected, armed)) arm(delay);
    }

    std::uint32_t save() noexcept {
        std::lock_guard lock(save_mutex);
        if (closed.load()) return 0;
        return save_locked();
    }

    std::uint32_t save_locked() noexcept {
        std::uint32_t failed = 0;
        while ((mask.load() & ~failed) != 0) {
            for (const auto file : all_config_files) {
                const auto bit = static_cast<std::uint32_t>(file);
                if (failed & bit) continue;
                // Cleared before the write: a change during the write marks the file again.
                if ((mask.fetch_and(~bit) & bit) == 0) continue;
                try {
                    write(file);
                } catch (const std::exception& e) {
                    failed |= bit;
                    log_failure(file, e.what());
                } catch (...) {
                    failed |= bit;
                    log_failure(file, "unknown exception");
                }
            }
        }
        if (failed != 0) {
            mask.fetch_or(failed);
            ++failures;
        } else {
            failures = 0;
        }
        return failed;
    }

    void log_failure(config_file file, const char* what) noexcept {
        try {
            if (logger)
                logger->error("Failed to save configuration file \"{}.json\", it stays marked for the next save: {}",
                              config_file_stem(file), what);
        } catch (...) {}
    }

    void close() noexcept {
        {
            std::lock_guard lock(timer_mutex);
            closed.store(true);
            timer->cancel();
        }
        std::lock_guard lock(save_mutex);  // waits for a save in progress
        save_locked();
    }
};

config_saver::config_saver(std::unique_ptr<save_timer> timer, write_function write,
                           std::shared_ptr<spdlog::logger> logger)
    : core_(std::make_shared<core>()) {
    core_->timer = std::move(timer);
    core_->write = std::move(write);
    core_->logger = std::move(logger);
}

config_saver::~config_saver() { core_->close(); }

void config_saver::mark_dirty(config_file file) noexcept { core_->mark(file); }

std::uint32_t config_saver::save_dirty() noexcept {
    const auto failed = core_->save();
    core_->retry_if_failed(failed);
    return failed;
}

std::uint32_t config_saver::dirty_mask() const noexcept { return core_->mask.load(); }

bool config_saver::save_pending() const noexcept { return core_->state.load() != idle; }

config_saver::write_function write_config_files_to(const project_storage& storage,
                                                   std::function<lumo::json(config_file)> document_of) {
    return [&storage, document_of = std::move(document_of)](config_file file) {
        storage.write_config_file(config_file_stem(file), document_of(file));
    };
}

}  // namespace lumo::kivo
