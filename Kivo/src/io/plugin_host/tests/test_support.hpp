#pragma once

// Support shared by the plug-in host's tests.

#include <mutex>
#include <string>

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

}  // namespace lumo::kivo::plugin_host_test
