#include <lumo/kivo/io_test/recording_subscriber.hpp>

namespace lumo::kivo::io_test {

void recording_subscriber::record(event e) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

void recording_subscriber::on_status_changed(subscription_status status) {
    record({event::status, io_item_dynamic_property::value, status, {}, {}, std::this_thread::get_id()});
}

void recording_subscriber::on_value(io_item_dynamic_property property, const iosdk::v2::io_data_value& value,
                                    iosdk::v2::guid writer) {
    record({event::value, property, subscription_status::pending, value, writer, std::this_thread::get_id()});
    subscriber::on_value(property, value, writer);
}

std::vector<recording_subscriber::event> recording_subscriber::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void recording_subscriber::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool recording_subscriber::wait_for(const std::function<bool(const std::vector<event>&)>& predicate,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

namespace {

std::size_t count_values(const std::vector<recording_subscriber::event>& events) {
    std::size_t n = 0;
    for (const auto& e : events)
        if (e.kind == recording_subscriber::event::value && e.property == io_item_dynamic_property::value) ++n;
    return n;
}

}  // namespace

bool recording_subscriber::wait_for_values(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_for([n](const auto& events) { return count_values(events) >= n; }, timeout);
}

bool recording_subscriber::wait_for_status(subscription_status s, std::chrono::milliseconds timeout) const {
    return wait_for(
        [s](const auto& events) {
            for (const auto& e : events)
                if (e.kind == event::status && e.status_value == s) return true;
            return false;
        },
        timeout);
}

std::size_t recording_subscriber::value_count() const {
    std::lock_guard lock(mutex_);
    return count_values(events_);
}

std::optional<iosdk::v2::io_data_value> recording_subscriber::last_value() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->kind == event::value && it->property == io_item_dynamic_property::value) return it->data;
    return std::nullopt;
}

std::vector<subscription_status> recording_subscriber::statuses() const {
    std::lock_guard lock(mutex_);
    std::vector<subscription_status> out;
    for (const auto& e : events_)
        if (e.kind == event::status) out.push_back(e.status_value);
    return out;
}

}  // namespace lumo::kivo::io_test
