#pragma once

// A subscriber that writes down everything it is told, with the thread it was told on, and lets a test wait for
// what it expects.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <lumo/kivo/subscriber/subscriber.hpp>

namespace lumo::kivo::io_test {

class recording_subscriber : public subscriber {
public:
    struct event {
        enum kind_type { status, value } kind;
        io_item_dynamic_property property = io_item_dynamic_property::value;
        subscription_status status_value = subscription_status::pending;
        iosdk::v2::io_data_value data;
        iosdk::v2::guid writer;
        std::thread::id thread;
    };

    std::vector<event> events() const;
    void clear();
    // Waits until the predicate holds for the events so far, at most `timeout`; true when it held.
    bool wait_for(const std::function<bool(const std::vector<event>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_values(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_status(subscription_status s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::size_t value_count() const;
    std::optional<iosdk::v2::io_data_value> last_value() const;
    std::vector<subscription_status> statuses() const;

protected:
    void on_status_changed(subscription_status status) override;
    void on_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                  iosdk::v2::guid writer) override;

private:
    void record(event e);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<event> events_;
};

}  // namespace lumo::kivo::io_test
