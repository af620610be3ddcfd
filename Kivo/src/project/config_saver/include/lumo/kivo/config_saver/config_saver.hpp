#pragma once

// Debounced saving of a project's configuration files. A change marks its file dirty; the files are written
// 100 to 200 ms after the last change, so a burst of edits costs one write per file. A failed write is
// logged and retried later with a growing delay; the last marks are written when the saver is destroyed.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <lumo/utils/serialization/json.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class project_storage;

// One bit per configuration file of a project, named as the file's stem.
enum class config_file : std::uint32_t {
    project = 0x1,
    access = 0x2,
    alarms = 0x4,
    extensions = 0x8,
    items = 0x10,
    recipes = 0x20,
    recorders = 0x40,
    statements = 0x80,
    initial_users = 0x100,
};

// In the order the files are saved.
inline constexpr std::array<config_file, 9> all_config_files = {
    config_file::project,    config_file::access,     config_file::alarms,
    config_file::extensions, config_file::items,      config_file::recipes,
    config_file::recorders,  config_file::statements, config_file::initial_users,
};

// "project", "access", ... ; the file is the stem with ".json" in the project's config area.
std::string_view config_file_stem(config_file file) noexcept;

// The timer the saver waits on. `arm` replaces a pending wait (whose callback then never runs) and calls
// `on_expiry` once the delay has passed; `cancel` drops a pending wait. The saver never calls the two at
// the same time from different threads, except `cancel` while it shuts down.
class save_timer {
public:
    virtual ~save_timer() = default;
    virtual void arm(std::chrono::milliseconds delay, std::function<void()> on_expiry) = 0;
    virtual void cancel() noexcept = 0;
};

// A steady-clock timer whose callbacks run on `executor` (the server's primary pool).
std::unique_ptr<save_timer> make_steady_save_timer(boost::asio::any_io_executor executor);

class config_saver {
public:
    // Writes one file; throws on failure. Called on the timer's threads, one call at a time.
    using write_function = std::function<void(config_file)>;

    static constexpr std::chrono::milliseconds debounce_delay{100};
    static constexpr std::chrono::milliseconds first_retry_delay{1000};
    static constexpr std::chrono::milliseconds max_retry_delay{60000};

    config_saver(std::unique_ptr<save_timer> timer, write_function write, std::shared_ptr<spdlog::logger> logger);
    // Stops the timer, waits for a save in progress and writes what is still dirty.
    ~config_saver();
    config_saver(const config_saver&) = delete;
    config_saver& operator=(const config_saver&) = delete;

    // Any thread, no lock: marks the file and arms the timer when none is running.
    void mark_dirty(config_file file) noexcept;
    // Writes every dirty file now, in the order of `all_config_files`. Failed files stay dirty and are logged;
    // returns their bits (0: everything written).
    std::uint32_t save_dirty() noexcept;

    std::uint32_t dirty_mask() const noexcept;
    // True while a timer is pending (a save or a retry is still to come).
    bool save_pending() const noexcept;

private:
    struct core;
    std::shared_ptr<core> core_;
};

// The writer a project hands its saver: `document_of` serialises one configuration record (taking the record's
// own lock), and the document is written atomically as "<stem>.json" in the storage's config area.
config_saver::write_function write_config_files_to(const project_storage& storage,
                                                   std::function<lumo::json(config_file)> document_of);

}  // namespace lumo::kivo
