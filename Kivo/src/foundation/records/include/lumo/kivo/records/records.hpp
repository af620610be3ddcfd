#pragma once

// Audit and log records. Every modifying operation describes what it did in one record; where the record goes (the
// project data store, or memory while no store exists) is the sink's business, so the writers do not depend on it.

#include <lumo/utils/serialization/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::kivo::records {

enum class severity : std::int32_t { info = 0, warning = 1, error = 2 };

// Who caused a record: the logged-in user and where the client connected from. A record without a caller is written
// without user and endpoint and counts as trusted (the server acting on its own).
struct caller_identity {
    std::optional<std::string> user;
    std::string endpoint;
    bool trusted = true;
};

struct log_record {
    std::chrono::system_clock::time_point time;
    severity level = severity::info;
    std::string type;
    std::string sub_type;
    std::optional<std::string> user;
    std::string endpoint;
    bool trusted = true;
    lumo::json data;
};

class record_sink {
public:
    virtual ~record_sink() = default;
    virtual void write(log_record record) = 0;
};

// Keeps records in memory: the sink of a server or project that has no data store yet, and the one tests read.
class memory_record_sink final : public record_sink {
public:
    explicit memory_record_sink(std::size_t capacity = 10000) : capacity_(capacity) {}

    void write(log_record record) override;
    [[nodiscard]] std::vector<log_record> records() const;
    void clear();

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<log_record> records_;
};

// Writes one record stamped with the current time. Nothing is written without a sink.
void create_log_record(record_sink* sink, severity level, std::string type, std::string sub_type,
                       const caller_identity* caller, lumo::json data);

inline void create_log_record(const std::shared_ptr<record_sink>& sink, severity level, std::string type,
                              std::string sub_type, const caller_identity* caller, lumo::json data) {
    create_log_record(sink.get(), level, std::move(type), std::move(sub_type), caller, std::move(data));
}

}  // namespace lumo::kivo::records
