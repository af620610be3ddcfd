#include <lumo/kivo/records/records.hpp>

namespace lumo::kivo::records {

void memory_record_sink::write(log_record record) {
    std::lock_guard lock(mutex_);
    // Oldest records make room: memory stays bounded on a server that runs for months without a store.
    if (capacity_ != 0 && records_.size() >= capacity_) records_.erase(records_.begin());
    records_.push_back(std::move(record));
}

std::vector<log_record> memory_record_sink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void memory_record_sink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void create_log_record(record_sink* sink, severity level, std::string type, std::string sub_type,
                       const caller_identity* caller, lumo::json data) {
    if (sink == nullptr) return;
    log_record record;
    record.time = std::chrono::system_clock::now();
    record.level = level;
    record.type = std::move(type);
    record.sub_type = std::move(sub_type);
    if (caller != nullptr) {
        record.user = caller->user;
        record.endpoint = caller->endpoint;
        record.trusted = caller->trusted;
    }
    record.data = std::move(data);
    sink->write(std::move(record));
}

}  // namespace lumo::kivo::records
