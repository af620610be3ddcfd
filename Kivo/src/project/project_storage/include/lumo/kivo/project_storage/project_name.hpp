#pragma once

// Names of projects and workspaces. A name becomes a folder directly below the projects directory, so it is
// checked before any path is built from it.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumo::kivo {

// True for a name that can only ever name a direct child folder: not empty, not "." or "..", not starting with
// "." (hidden folders, the workspaces root ".workspace"), no NUL or other control character, and none of "/",
// "\", "<", ">" and ":".
bool is_valid_name(std::string_view name) noexcept;

// The folder of the project (or workspace) `name` below `projects_directory`. A name that `is_valid_name`
// refuses, or one that would not land directly inside `projects_directory`, yields an empty path and
// "lumo:kivo:project" 12 "invalid name" in `error`. Nothing is looked up on disk.
std::filesystem::path project_directory_of(const std::filesystem::path& projects_directory, std::string_view name,
                                           std::error_code& error);

}  // namespace lumo::kivo
