#pragma once

// Temporary directories and a log capture for the application's tests.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <lumo/test/temp_dir.hpp>

namespace kivo_test {

using lumo::test::temp_dir;

// Keeps every formatted message (payload only).
class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

inline std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<capture_sink>> capture_logger() {
    auto sink = std::make_shared<capture_sink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    return {logger, sink};
}

using lumo::test::read_file;
using lumo::test::write_file;

}  // namespace kivo_test
