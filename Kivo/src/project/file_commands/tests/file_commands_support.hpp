#pragma once

// What the "fs" command tests share: a project with no more than the command tree needs, and files laid out in it.

#include <filesystem>
#include <memory>
#include <string>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/test/temp_dir.hpp>

namespace file_commands_support {

struct plain_project final : lumo::kivo::api::project_services {
    std::string project_name = "demo";
    bool workspace = false;
    std::shared_ptr<lumo::kivo::api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return workspace; }
    std::shared_ptr<lumo::kivo::api::api_manager> api() const override { return manager; }
};

inline void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    lumo::test::write_file(file, text);
}

}  // namespace file_commands_support
