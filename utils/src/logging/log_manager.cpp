#include <lumo/utils/logging/log_manager.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/registry.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/spdlog.h>

#include <lumo/utils/logging/formatter.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

namespace lumo::log {

namespace {

constexpr auto flush_period = std::chrono::seconds(10);

// Header and footer end with a bare LF, unlike the records between them; their columns line up with
// the records' (level "-", 20 dashes as logger name).
void write_frame_line(std::FILE* file, std::string_view text, std::string_view tail) {
    if (!file) return;
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const auto line = fmt::format("[{:%Y-%m-%d %T}.{:06d}] [- | --------------------] {}{}", local, micros, text, tail);
    std::fputs(line.c_str(), file);
}

spdlog::file_event_handlers frame_handlers() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        write_frame_line(file, "-= BEGIN OF LOG =-", "\n");
    };
    handlers.before_close = [](const spdlog::filename_t&, std::FILE* file) {
        write_frame_line(file, "-= END OF LOG =-", "\n\n");
    };
    return handlers;
}

std::unique_ptr<log_manager>& global_manager() {
    // Constant-initialised, so it outlives the logging library's registry: the footer of the log file is
    // written when this releases the file sink at exit.
    static constinit std::unique_ptr<log_manager> instance;
    return instance;
}

}  // namespace

log_manager::log_manager(bool asynchronous)
    : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
      console_(std::make_shared<velmo_console_color_sink_mt>()) {
    std::vector<spdlog::sink_ptr> sinks{console_, dist_};
    std::shared_ptr<spdlog::logger> logger;
    if (asynchronous) {
        auto pool = std::make_shared<spdlog::details::thread_pool>(async_queue_size, 1);
        spdlog::details::registry::instance().set_tp(pool);
        logger = std::make_shared<spdlog::async_logger>("", sinks.begin(), sinks.end(), pool,
                                                        spdlog::async_overflow_policy::block);
    } else {
        logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    }
    console_->set_pattern(std::string(line_pattern));
    install_logger(std::move(logger), asynchronous);
}

log_manager::~log_manager() = default;

void log_manager::install_logger(std::shared_ptr<spdlog::logger> logger, bool asynchronous) {
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::critical);
    if (asynchronous) spdlog::flush_every(flush_period);
    spdlog::set_default_logger(logger);
    logger_ = std::move(logger);
}

void log_manager::configure() {
    auto sinks = logger_->sinks();
    logger_.reset();
    // Stops the flusher, drops every registered logger and lets the old pool's worker drain its queue.
    spdlog::shutdown();
    auto pool = std::make_shared<spdlog::details::thread_pool>(async_queue_size, 1);
    spdlog::details::registry::instance().set_tp(pool);
    install_logger(std::make_shared<spdlog::async_logger>("", sinks.begin(), sinks.end(), pool,
                                                          spdlog::async_overflow_policy::block),
                   true);
}

void log_manager::close_log_file() {
    std::shared_ptr<file_sink> closing;
    {
        std::lock_guard lock(mutex_);
        if (!file_) return;
        dist_->remove_sink(file_);
        closing = std::move(file_);
    }
    // Last owner: the destructor writes the footer and closes the file, outside the manager lock.
    closing.reset();
}

void log_manager::open_log_file(const std::filesystem::path& path) {
    spdlog::level::level_enum level = spdlog::level::info;
    {
        std::lock_guard lock(mutex_);
        if (file_) level = file_->level();
    }
    close_log_file();

    std::lock_guard lock(mutex_);
    const auto max_size = static_cast<std::size_t>(max_file_size_.load());
    auto sink = std::make_shared<file_sink>(path.generic_string(), max_size, 1, false, frame_handlers());
    sink->set_level(level);
    sink->set_formatter(std::make_unique<velmo_formatter>(make_line_formatter()));
    dist_->add_sink(sink);
    file_ = std::move(sink);
}

void log_manager::set_max_file_size(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    max_file_size_.store(bytes);
}

void log_manager::set_console_level(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    console_->set_level(level);
}

void log_manager::set_file_level(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    if (file_) file_->set_level(level);
}

std::shared_ptr<spdlog::logger> log_manager::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

void initialize(bool asynchronous) {
    auto& instance = global_manager();
    if (!instance) instance = std::make_unique<log_manager>(asynchronous);
}

log_manager* manager() noexcept { return global_manager().get(); }

std::shared_ptr<spdlog::logger> clone_logger(const std::shared_ptr<spdlog::logger>& logger, std::string name) {
    return logger->clone(std::move(name));
}

std::string child_logger_name(std::string_view parent, std::string_view child) {
    return fmt::format("{}>{}", parent, child);
}

}  // namespace lumo::log

namespace lumo::kivo {

manager_with_logger make_child_logger_with_context(const manager_with_logger& parent, std::string_view name) {
    return {log::clone_logger(parent.logger, log::child_logger_name(parent.logger->name(), name)), parent.data_store};
}

}  // namespace lumo::kivo
