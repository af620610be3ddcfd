#pragma once

// Preparation of the data directory at the start of every run: the directory itself, the default web
// server files copied from the templates beside the program, and the projects directory. What is
// created here is private to the server's account (directories 0700, files 0600): the data directory
// holds keys and user databases and is never opened to other local users. Existing entries are left
// exactly as they are.

#include <filesystem>
#include <system_error>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// Failures are logged and do not stop the run; only an error other than "not found" while testing the
// resources directory throws (std::filesystem::filesystem_error).
void setup_data_directory(const std::filesystem::path& resources_directory,
                          const std::filesystem::path& data_directory,
                          const std::filesystem::path& projects_directory, spdlog::logger& log);

// Makes `path` accessible to the owner alone (0700 for a directory, 0600 for a file).
void restrict_to_owner(const std::filesystem::path& path, std::error_code& error) noexcept;

}  // namespace lumo::kivo
