#pragma once

// The "fs" command area of project trees: listing, copying, moving, deleting and creating files and directories
// of a project's assets area, and the area's error category "lumo:kivo:api:fs".
//
// Every client path is resolved below the assets area (root names, root directories and leading ".." dropped,
// '\' taken as a separator). Texts with a root name (a drive, a server or a device prefix) are refused before
// resolution, and so is any path whose existing part leads out of the area through a link, and a path that would
// delete, move or copy the area itself. Listings never descend into directory links and stop at a fixed depth.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

// The assets area of the project behind a project tree.
using assets_area_lookup = std::function<std::filesystem::path(api::project_services&)>;

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

enum class fs_errc : int { success = 0, invalid_file_id = 1, invalid_path = 2 };
const std::error_category& fs_error_category() noexcept;
std::error_code make_error_code(fs_errc e) noexcept;

// Registers the makers of the "fs" tree commands of project trees.
void register_file_commands(command_registry& registry, assets_area_lookup lookup);

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::fs_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::fs {

// Listings go no deeper below the listed directory than this.
inline constexpr int max_listing_depth = 64;

// True when the raw text names a drive ("C:"), a server ("//host") or a device ("//?/", "\\.\") .
bool has_root_name(std::string_view text) noexcept;
// `text` resolved inside `assets`; never leaves it lexically.
std::filesystem::path resolve_in_area(const std::filesystem::path& assets, std::string_view text);

// A client's path: a JSON string in UTF-8.
struct path_text {
    std::string text;
};
lumo::serialization::read_status deserialize(const lumo::json& j, path_text& target,
                                             lumo::serialization::deserialization_context& ctx);

using path_list = std::vector<path_text>;

struct copy_parameter {
    path_list source;
    path_text destination;
};
lumo::serialization::read_status deserialize(const lumo::json& j, copy_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

// One error per input, in input order: null for success.
struct error_list {
    std::vector<std::error_code> items;
};
void to_json(lumo::json& j, const error_list& list);
lumo::json error_json(const std::error_code& error);

struct ls_file {
    std::string name;
    std::int64_t timestamp = 0;  // 100-nanosecond ticks since 1970-01-01 UTC
    std::optional<std::string> type;
};

struct ls_directory {
    std::vector<ls_directory> directories;
    std::vector<ls_file> files;
    std::string name;
    std::int64_t timestamp = 0;
};

struct ls_listing {
    std::vector<ls_directory> directories;
    std::vector<ls_file> files;
};

struct ls_single_result {
    std::error_code error;
    std::optional<ls_listing> listing;
};

struct ls_results {
    std::vector<ls_single_result> items;
};
void to_json(lumo::json& j, const ls_results& results);

// The extension without its dot: empty for "name" and ".hidden", "" for "name.".
std::optional<std::string> file_type(const std::filesystem::path& name);

struct tree_handler {
    std::filesystem::path assets;
};

struct copy_handler : tree_handler {
    using parameter_type = copy_parameter;
    using result_type = error_list;
    void operator()(const api::request_context& request, copy_parameter parameter, error_list& result,
                    std::error_code& error) const;
};

struct move_handler : tree_handler {
    using parameter_type = copy_parameter;
    using result_type = error_list;
    void operator()(const api::request_context& request, copy_parameter parameter, error_list& result,
                    std::error_code& error) const;
};

struct del_handler : tree_handler {
    using parameter_type = path_list;
    using result_type = error_list;
    void operator()(const api::request_context& request, path_list parameter, error_list& result,
                    std::error_code& error) const;
};

struct mkdir_handler : tree_handler {
    using parameter_type = path_list;
    using result_type = error_list;
    void operator()(const api::request_context& request, path_list parameter, error_list& result,
                    std::error_code& error) const;
};

struct ls_handler : tree_handler {
    using parameter_type = path_list;
    using result_type = ls_results;
    void operator()(const api::request_context& request, path_list parameter, ls_results& result,
                    std::error_code& error) const;
};

}  // namespace lumo::kivo::kivoshell3::fs
