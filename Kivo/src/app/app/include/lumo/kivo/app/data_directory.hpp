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
void setup_data_directory(const std::filesystem::path& resources_directory, const std::filesystem::path& data_directory,
                          const std::filesystem::path& projects_directory, spdlog::logger& log);

// Makes `path` accessible to the owner alone (0700 for a directory, 0600 for a file).
void restrict_to_owner(const std::filesystem::path& path, std::error_code& error) noexcept;

// Copies used for backups of projects and their data. Failures come back through `error`; the parts
// already copied stay. Symbolic links whose target lies outside the source tree are left out, so a
// copy never carries files from elsewhere on the machine.

// An SQLite database through the online backup (the target is created when missing).
bool copy_database(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& error);
// One regular file; an SQLite database ("SQLite format 3" in its first bytes) goes through
// copy_database, any other file is copied plainly and fails when the target exists. A source that is
// no regular file fails with the generic "file exists" error.
void copy_file_or_database(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::error_code& error);
// A directory tree, leaving out SQLite journal side files ("-wal", "-shm" extensions).
void copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::error_code& error);
// A project folder without its ".db" and ".audit" folders, then the listed entries of ".db".
void copy_project_directory(const std::filesystem::path& source, const std::filesystem::path& target,
                            std::error_code& error);

}  // namespace lumo::kivo
