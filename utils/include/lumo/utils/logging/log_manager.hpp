#pragma once

// The process-wide owner of diagnostic logging.
//
// Records go to the console sink and, through a distributing sink, to the rotating log file once one is
// opened. Everything logs through `logger()` or a clone of it (`clone_logger`), so all loggers share the
// sinks and, in asynchronous mode, the one queue (8192 records, blocking when full) and its one worker.
//
//     lumo::log::initialize(false);                  // first thing in main
//     auto& m = *lumo::log::manager();
//     m.configure();                                 // switch to asynchronous logging
//     auto system = lumo::log::clone_logger(m.logger(), "system");
//     auto auth = lumo::log::clone_logger(system, lumo::log::child_logger_name(system->name(), "auth"));
//     m.set_max_file_size(8 * 1024 * 1024);
//     m.open_log_file("/var/lib/Velmo/kivo.log");
//     m.set_file_level(spdlog::level::debug);

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <lumo/utils/logging/console_sink.hpp>

namespace lumo::log {

inline constexpr std::uint64_t default_max_file_size = 8388608;
inline constexpr std::size_t async_queue_size = 8192;

class log_manager {
public:
    explicit log_manager(bool asynchronous);
    ~log_manager();
    log_manager(const log_manager&) = delete;
    log_manager& operator=(const log_manager&) = delete;

    // Replaces the logger by an asynchronous one over the same sinks. Only while no other thread logs.
    void configure();

    // Closes the current log file (footer line) and opens `path` in append mode (header line). The new
    // file keeps the level of the file it replaces, or info for the first one. Throws spdlog::spdlog_ex
    // when the file cannot be opened; logging then goes on without a file.
    void open_log_file(const std::filesystem::path& path);

    // Size at which the next opened file rotates into its one backup (name.1.ext).
    void set_max_file_size(std::uint64_t bytes);
    std::uint64_t max_file_size() const noexcept { return max_file_size_.load(); }

    void set_console_level(spdlog::level::level_enum level);
    // Does nothing while no log file is open.
    void set_file_level(spdlog::level::level_enum level);

    std::shared_ptr<spdlog::logger> logger() const;

    const std::shared_ptr<velmo_console_color_sink_mt>& console_sink() const noexcept { return console_; }

private:
    using file_sink = spdlog::sinks::rotating_file_sink_mt;

    void close_log_file();
    void install_logger(std::shared_ptr<spdlog::logger> logger, bool asynchronous);

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<velmo_console_color_sink_mt> console_;
    std::shared_ptr<file_sink> file_;
    std::atomic<std::uint64_t> max_file_size_{default_max_file_size};
    std::shared_ptr<spdlog::logger> logger_;
};

// Creates the global manager unless one exists.
void initialize(bool asynchronous);

// The global manager, or null before `initialize`.
log_manager* manager() noexcept;

// A copy of `logger` under a new name: same sinks, levels and (when asynchronous) thread pool; not
// registered with the logging library.
std::shared_ptr<spdlog::logger> clone_logger(const std::shared_ptr<spdlog::logger>& logger, std::string name);

// "parent>child".
std::string child_logger_name(std::string_view parent, std::string_view child);

}  // namespace lumo::log
