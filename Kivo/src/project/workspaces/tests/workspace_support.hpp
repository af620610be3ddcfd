#pragma once

// A projects directory on a temporary root and an application stand-in that records loads, unloads and records.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <lumo/kivo/workspaces/workspace_manager.hpp>
#include <lumo/test/temp_dir.hpp>

namespace workspace_test {

namespace fs = std::filesystem;

struct fake_host : lumo::kivo::workspace_host {
    fs::path dir;
    mutable std::mutex mutex;
    std::set<std::string, std::less<>> loaded;
    std::vector<std::string> loads, unloads;
    std::vector<lumo::kivo::records::log_record> records;
    std::error_code load_failure;

    fs::path projects_directory() const override { return dir; }
    std::error_code load_project(std::string_view name, const fs::path& folder, bool as_workspace) override {
        std::lock_guard lock(mutex);
        loads.push_back(std::string(name) + (as_workspace ? " (workspace) " : " ") + folder.string());
        if (load_failure) return load_failure;
        loaded.emplace(name);
        return {};
    }
    bool unload_project(std::string_view name) override {
        std::lock_guard lock(mutex);
        unloads.emplace_back(name);
        return loaded.erase(std::string(name)) > 0;
    }
    bool is_project_loaded(std::string_view name) const override {
        std::lock_guard lock(mutex);
        return loaded.count(name) > 0;
    }
    void write_record(lumo::kivo::records::log_record record) override {
        std::lock_guard lock(mutex);
        records.push_back(std::move(record));
    }
};

inline void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    lumo::test::write_file(file, text);
}

// A logger whose lines the test reads.
struct captured_log {
    std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto l = std::make_shared<spdlog::logger>("workspace", std::make_shared<spdlog::sinks::ostream_sink_mt>(*text));
        l->set_level(spdlog::level::trace);
        l->set_pattern("%l %v");
        return l;
    }();
    std::string str() const { return text->str(); }
};

}  // namespace workspace_test
