#pragma once

// What the simulation source reads of its project. The project fills a `simulation_environment` as its parts
// come up; the alarm manager, the event work, the I/O source directory and the client list are small
// interfaces their owners implement. Each is published as one atomic shared pointer, because the update thread
// reads them without a lock while the project may still be setting them; the data store's free share is
// published as one atomic double.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

namespace lumo::kivo {

// The queries the alarm status functions make of the project's alarm manager. Each takes only the manager's
// own lock and never waits for a simulated variable.
class simulation_alarm_source {
public:
    struct alarm_facts {
        std::uint8_t severity = 0;
        std::int64_t alarm_index = 0;
    };

    virtual ~simulation_alarm_source() = default;
    // The alarm raised last, finished or not.
    virtual std::optional<alarm_facts> last_alarm() const = 0;
    // The newest unfinished alarm of the group.
    virtual std::optional<alarm_facts> last_alarm_in_group(std::int32_t group) const = 0;
    // Highest severity among unfinished alarms; 0 when there is none.
    virtual std::uint8_t highest_severity() const = 0;
    virtual std::uint8_t highest_severity_in_group(std::int32_t group) const = 0;
    // An unfinished alarm above severity info exists.
    virtual bool any_alarm() const = 0;
    virtual bool any_alarm_in_group(std::int32_t group) const = 0;
    // Numbers of unfinished alarms.
    virtual std::uint64_t count() const = 0;
    virtual std::uint64_t count_in_group(std::int32_t group) const = 0;
    virtual std::uint64_t count_with_severity(std::uint8_t severity) const = 0;
    virtual std::uint64_t count_in_group_with_severity(std::int32_t group, std::uint8_t severity) const = 0;
};

// The project's queued event work, run by the simulation's update thread (the project's timer thread).
class simulation_event_work {
public:
    virtual ~simulation_event_work() = default;
    // Runs what is queued and advances the timed events by `elapsed_ms`; the milliseconds until work is due
    // again (at least 1), INT64_MAX when nothing is.
    virtual std::int64_t process_pending(std::int64_t elapsed_ms) = 0;
};

// One I/O source as the connection status function sees it.
class simulation_source_state {
public:
    virtual ~simulation_source_state() = default;
    // The last state the source's extension reported; an atomic read.
    virtual iosdk::v2::connectivity_state connectivity() const noexcept = 0;
};

// The project's I/O sources by name.
class simulation_source_directory {
public:
    virtual ~simulation_source_directory() = default;
    // The source registered under exactly that name, or empty.
    virtual std::shared_ptr<const simulation_source_state> find_source(std::string_view name) const = 0;
};

// The clients bound to the project.
class simulation_client_list {
public:
    virtual ~simulation_client_list() = default;
    // Every client connection bound to the project now, logged in or not.
    virtual std::size_t bound_clients() const = 0;
};

class simulation_environment {
public:
    // `logger` is the project's logger and context; `build_description` the text the "version" function shows.
    simulation_environment(std::string project_name, manager_with_logger logger, std::string build_description)
        : name_(std::move(project_name)), logger_(std::move(logger)), build_(std::move(build_description)) {}
    simulation_environment(const simulation_environment&) = delete;
    simulation_environment& operator=(const simulation_environment&) = delete;

    const std::string& name() const noexcept { return name_; }
    const manager_with_logger& logger() const noexcept { return logger_; }
    const std::string& build_description() const noexcept { return build_; }

    void publish_alarm_source(std::shared_ptr<const simulation_alarm_source> alarms) noexcept {
        alarms_.store(std::move(alarms));
    }
    std::shared_ptr<const simulation_alarm_source> alarm_source() const noexcept { return alarms_.load(); }

    void publish_event_work(std::shared_ptr<simulation_event_work> work) noexcept { events_.store(std::move(work)); }
    std::shared_ptr<simulation_event_work> event_work() const noexcept { return events_.load(); }

    void publish_source_directory(std::shared_ptr<const simulation_source_directory> sources) noexcept {
        sources_.store(std::move(sources));
    }
    std::shared_ptr<const simulation_source_directory> source_directory() const noexcept { return sources_.load(); }

    void publish_client_list(std::shared_ptr<const simulation_client_list> clients) noexcept {
        clients_.store(std::move(clients));
    }
    std::shared_ptr<const simulation_client_list> client_list() const noexcept { return clients_.load(); }

    // Written by the data store's worker after each batch: the free share of its capacity, 1 without a limit.
    void publish_data_store_free_space(double share) noexcept { free_space_.store(share); }
    double data_store_free_space() const noexcept { return free_space_.load(); }

private:
    const std::string name_;
    const manager_with_logger logger_;
    const std::string build_;
    std::atomic<std::shared_ptr<const simulation_alarm_source>> alarms_;
    std::atomic<std::shared_ptr<simulation_event_work>> events_;
    std::atomic<std::shared_ptr<const simulation_source_directory>> sources_;
    std::atomic<std::shared_ptr<const simulation_client_list>> clients_;
    std::atomic<double> free_space_{1.0};
};

}  // namespace lumo::kivo
