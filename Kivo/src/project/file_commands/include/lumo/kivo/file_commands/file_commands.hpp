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

// Registers the makers of the "fs" commands of project trees: the tree operations and the open files.
void register_file_commands(command_registry& registry, assets_area_lookup lookup);

}  // namespace lumo::kivo::kivoshell3

template <>
struct std::is_error_code_enum<lumo::kivo::kivoshell3::fs_errc> : std::true_type {};

namespace lumo::kivo::kivoshell3::fs {

// Listings go no deeper below the listed directory than this.
inline constexpr int max_listing_depth = 64;
// Files one client may hold open at once.
inline constexpr std::size_t max_open_files = 256;
// Bytes per fragment of "fs.read".
inline constexpr std::size_t read_chunk = 4096;

// True when the raw text names a drive ("C:"), a server ("//host") or a device ("//?/", "\\.\") .
bool has_root_name(std::string_view text) noexcept;
// `text` resolved inside `assets`; never leaves it lexically.
std::filesystem::path resolve_in_area(const std::filesystem::path& assets, std::string_view text);

// How much of the area a command may touch through a client's path.
enum class area_reach {
    anything,  // the area itself included; nothing on the way to the entry, links resolved, may leave the area
    entry,     // as `anything`, but never the area itself
    link,      // never the area itself; the entry may be a link leading out (it is moved or removed, not followed)
};
// The entry `text` names inside `assets`; nothing, with `error` saying why, where the command may not touch it.
std::optional<std::filesystem::path> entry_in_area(const std::filesystem::path& assets, std::string_view text,
                                                   area_reach reach, std::error_code& error);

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

// --- open files

struct open_parameter {
    enum open_mode_t : std::uint32_t { in = 1, out = 2, ate = 4, app = 8, trunc = 16, binary = 32 };
    path_text path;
    std::vector<open_mode_t> open_mode;
    bool force = false;
};
lumo::serialization::read_status deserialize(const lumo::json& j, open_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct read_parameter {
    std::uint64_t file_id = 0;
    std::optional<std::uint64_t> count;
};
lumo::serialization::read_status deserialize(const lumo::json& j, read_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct seek_parameter {
    enum seek_type_t : std::uint32_t { in = 1, out = 2, both = 3 };
    enum seek_dir_t : std::uint32_t { beg = 0, cur = 1, end = 2 };
    std::uint64_t file_id = 0;
    std::int64_t offset = 0;
    seek_type_t type = in;
    seek_dir_t seek_dir = cur;
};
lumo::serialization::read_status deserialize(const lumo::json& j, seek_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct write_parameter {
    std::uint64_t file_id = 0;
    std::string data;  // Base64
};
lumo::serialization::read_status deserialize(const lumo::json& j, write_parameter& target,
                                             lumo::serialization::deserialization_context& ctx);

struct open_handler : tree_handler {
    using parameter_type = open_parameter;
    using result_type = std::uint64_t;
    void operator()(const api::request_context& request, open_parameter parameter, std::uint64_t& result,
                    std::error_code& error) const;
};

struct seek_handler {
    using parameter_type = seek_parameter;
    using result_type = std::int64_t;
    void operator()(const api::request_context& request, seek_parameter parameter, std::int64_t& result,
                    std::error_code& error) const;
};

struct write_handler {
    using parameter_type = write_parameter;
    void operator()(const api::request_context& request, write_parameter parameter, api::no_result_t&,
                    std::error_code& error) const;
};

struct close_handler {
    using parameter_type = std::uint64_t;
    void operator()(const api::request_context& request, std::uint64_t file_id, api::no_result_t&,
                    std::error_code& error) const;
};

// "fs.read" sends one fragment per step; the node keeps each request's progress in the request's own state.
std::shared_ptr<api::node> make_read_node(std::string name, api::node_flags flags);

}  // namespace lumo::kivo::kivoshell3::fs
