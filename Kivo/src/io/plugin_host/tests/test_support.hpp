#pragma once

// Support shared by the plug-in host's tests.

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace lumo::kivo::plugin_host_test {

// A log sink that keeps every formatted record, one per line, for a test to read back.
class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        text_.append(buf.data(), buf.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

// A capturing sink whose records read as `pattern` (spdlog's pattern syntax).
inline std::shared_ptr<capture_sink> make_capture_sink(const std::string& pattern) {
    auto sink = std::make_shared<capture_sink>();
    sink->set_pattern(pattern);
    return sink;
}

// A logger called `name` that hands records of every level to `sink`.
inline std::shared_ptr<spdlog::logger> make_trace_logger(std::string name, std::shared_ptr<capture_sink> sink) {
    auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace lumo::kivo::plugin_host_test
