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

namespace kivo_test {

class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/kivo_app_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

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

inline std::string read_file(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  if (FILE* f = std::fopen(p.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace kivo_test
