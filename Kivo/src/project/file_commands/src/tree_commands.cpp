#include <lumo/kivo/file_commands/file_commands.hpp>

#include <array>

#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo::kivoshell3 {

namespace {

class fs_category_type final : public std::error_category {
public:
    const char* name() const noexcept override { return "lumo:kivo:api:fs"; }
    std::string message(int value) const override {
        switch (value) {
            case 0:
                return "no error";
            case 1:
                return "invalid file id";
            case 2:
                return "invalid path";
            default:
                return "(unknown error)";
        }
    }
};

}  // namespace

const std::error_category& fs_error_category() noexcept {
    static const fs_category_type category;
    return category;
}

std::error_code make_error_code(fs_errc e) noexcept { return {static_cast<int>(e), fs_error_category()}; }

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::fs {

namespace stdfs = std::filesystem;
namespace s = lumo::serialization;

namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Without a trailing separator, so that the area's own path compares equal however it was written.
stdfs::path without_trailing_separator(stdfs::path p) {
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

bool is_area_itself(const stdfs::path& resolved, const stdfs::path& assets) {
    return without_trailing_separator(resolved) == without_trailing_separator(assets.lexically_normal());
}

// Whether the existing part of `path`, links resolved, stays inside the area; a failure to tell is the error.
bool stays_inside(const stdfs::path& path, const stdfs::path& assets, std::error_code& error) {
    error.clear();
    const bool inside = lumo::utils::is_within(path, assets, error);
    return !error && inside;
}

std::error_code refused() { return make_error_code(fs_errc::invalid_path); }

// As `stays_inside`, with a path that leaves the area refused.
bool kept_inside(const stdfs::path& path, const stdfs::path& assets, std::error_code& error) {
    std::error_code check;
    if (stays_inside(path, assets, check)) return true;
    error = check ? check : refused();
    return false;
}

std::int64_t to_ticks(stdfs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::floor<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(system)
        .time_since_epoch()
        .count();
}

bool is_excluded(const std::string& name) {
    static constexpr std::array<std::string_view, 6> excluded{".", "..", ".svn", ".git", ".states", "node_modules"};
    for (auto e : excluded)
        if (name == e) return true;
    return false;
}

std::int64_t last_write(const stdfs::directory_entry& entry) {
    std::error_code error;
    const auto time = entry.last_write_time(error);
    if (error) throw stdfs::filesystem_error("directory_entry::last_write_time", entry.path(), error);
    return to_ticks(time);
}

template <class Record>
void list_directory(const stdfs::path& directory, Record& record, std::error_code& error, int depth) {
    stdfs::directory_iterator it(directory, error);
    if (error) return;
    std::error_code step;
    for (; it != stdfs::directory_iterator(); it.increment(step)) {
        if (step) break;
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (is_excluded(name)) continue;
        std::error_code status_error;
        const auto status = entry.status(status_error);
        if (status_error) {
            if (is_missing(status_error)) continue;
            throw stdfs::filesystem_error("directory_entry::status", entry.path(), status_error);
        }
        if (stdfs::is_directory(status)) {
            ls_directory child;
            child.name = name;
            child.timestamp = last_write(entry);
            // A link is listed, never entered: it could lead out of the area or back up into a loop.
            std::error_code link_error;
            if (!entry.is_symlink(link_error) && !link_error) {
                if (depth >= max_listing_depth)
                    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
                else
                    list_directory(entry.path(), child, error, depth + 1);
            }
            record.directories.push_back(std::move(child));
        } else if (stdfs::is_regular_file(status)) {
            ls_file file;
            file.name = name;
            file.timestamp = last_write(entry);
            file.type = file_type(entry.path().filename());
            record.files.push_back(std::move(file));
        }
        if (error) return;
    }
    if (step) throw stdfs::filesystem_error("directory_iterator::operator++", directory, step);
}

void write_files(lumo::json& out, const std::vector<ls_file>& files) {
    out = lumo::json::array();
    for (const auto& f : files) {
        lumo::json file = lumo::json::object();
        file["name"] = f.name;
        file["timestamp"] = f.timestamp;
        file["type"] = f.type ? lumo::json(*f.type) : lumo::json(nullptr);
        out.push_back(std::move(file));
    }
}

void write_directories(lumo::json& out, const std::vector<ls_directory>& directories) {
    out = lumo::json::array();
    for (const auto& d : directories) {
        lumo::json directory = lumo::json::object();
        write_directories(directory["directories"], d.directories);
        write_files(directory["files"], d.files);
        directory["name"] = d.name;
        directory["timestamp"] = d.timestamp;
        out.push_back(std::move(directory));
    }
}

constexpr auto tree_copy_options = stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks;

}  // namespace

bool has_root_name(std::string_view t) noexcept {
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (t.size() >= 2 && t[1] == ':' && is_letter(t[0])) return true;
    if (t.size() >= 3 && is_separator(t[0]) && is_separator(t[1]) && !is_separator(t[2])) return true;
    if (t.size() >= 4 && is_separator(t[0]) && t[1] == '?' && t[2] == '?' && is_separator(t[3]) &&
        (t.size() == 4 || !is_separator(t[4])))
        return true;
    return false;
}

stdfs::path resolve_in_area(const stdfs::path& assets, std::string_view text) {
    return lumo::utils::safe_path_join(stdfs::path(std::string(text)), assets).lexically_normal();
}

std::optional<stdfs::path> entry_in_area(const stdfs::path& assets, std::string_view text, area_reach reach,
                                         std::error_code& error) {
    if (has_root_name(text)) {
        error = refused();
        return std::nullopt;
    }
    auto resolved = resolve_in_area(assets, text);
    if (reach != area_reach::anything && is_area_itself(resolved, assets)) {
        error = refused();
        return std::nullopt;
    }
    if (!kept_inside(reach == area_reach::link ? resolved.parent_path() : resolved, assets, error)) return std::nullopt;
    return resolved;
}

std::optional<std::string> file_type(const stdfs::path& name) {
    const auto text = name.string();
    if (text == "..") return std::nullopt;
    const auto dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return text.substr(dot + 1);
}

s::read_status deserialize(const lumo::json& j, path_text& target, s::deserialization_context&) {
    const auto* text = j.get_ptr<const std::string*>();
    if (!text) return s::read_status::invalid_type(s::expected_names::string);
    target.text = *text;
    return {};
}

s::read_status deserialize(const lumo::json& j, copy_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    const auto member = [&](const char* key, auto& value) -> s::read_status {
        const auto it = j.find(key);
        if (it == j.end()) {
            ctx.push_member_error(s::error_reason::missing_struct_member, key, typeid(value), {}, {}, nullptr);
            return {s::error_reason::missing_struct_member, s::expected_names::object};
        }
        using lumo::serialization::deserialize;
        const auto status = deserialize(*it, value, ctx);
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(value), status.expected, it->type_name(), nullptr);
            return {status.reason, s::expected_names::object};
        }
        return {};
    };
    if (auto status = member("source", target.source); !status) return status;
    return member("destination", target.destination);
}

lumo::json error_json(const std::error_code& error) {
    if (!error) return nullptr;
    lumo::json j = lumo::json::object();
    j["category"] = error.category().name();
    j["errc"] = error.value();
    j["message"] = error.message();
    return j;
}

void to_json(lumo::json& j, const error_list& list) {
    j = lumo::json::array();
    for (const auto& e : list.items) j.push_back(error_json(e));
}

void to_json(lumo::json& j, const ls_results& results) {
    j = lumo::json::array();
    for (const auto& r : results.items) {
        lumo::json item = lumo::json::object();
        item["error"] = error_json(r.error);
        if (r.listing) {
            lumo::json listing = lumo::json::object();
            write_directories(listing["directories"], r.listing->directories);
            write_files(listing["files"], r.listing->files);
            item["listing"] = std::move(listing);
        } else {
            item["listing"] = nullptr;
        }
        j.push_back(std::move(item));
    }
}

void copy_handler::operator()(const api::request_context&, copy_parameter parameter, error_list& result,
                              std::error_code&) const {
    const auto destination = resolve_in_area(assets, parameter.destination.text);
    result.items.reserve(parameter.source.size());
    for (const auto& source : parameter.source) {
        auto& item = result.items.emplace_back();
        const auto entry = entry_in_area(assets, source.text, area_reach::entry, item);
        if (!entry || !kept_inside(destination, assets, item)) continue;
        const auto& resolved = *entry;
        // A directory copied into its own subtree would copy itself without end.
        std::error_code status_error;
        if (stdfs::is_directory(stdfs::status(resolved, status_error))) {
            std::error_code a, b;
            const auto from = stdfs::weakly_canonical(resolved, a);
            const auto to = stdfs::weakly_canonical(destination, b);
            if (!a && !b && lumo::utils::path_starts_with(to, from) && !stdfs::equivalent(from, to, a)) {
                item = refused();
                continue;
            }
        }
        stdfs::copy(resolved, destination, tree_copy_options, item);
    }
}

void move_handler::operator()(const api::request_context&, copy_parameter parameter, error_list& result,
                              std::error_code&) const {
    const auto destination = resolve_in_area(assets, parameter.destination.text);
    result.items.reserve(parameter.source.size());
    for (const auto& source : parameter.source) {
        auto& item = result.items.emplace_back();
        if (is_area_itself(destination, assets)) {
            item = refused();
            continue;
        }
        const auto entry = entry_in_area(assets, source.text, area_reach::link, item);
        if (!entry || !kept_inside(destination, assets, item)) continue;
        const auto& resolved = *entry;
        // The destination is the new name: an existing directory there is not replaced.
        std::error_code status_error;
        const auto target_status = stdfs::symlink_status(destination, status_error);
        if (!status_error && stdfs::is_directory(target_status)) {
            item = std::make_error_code(std::errc::file_exists);
            continue;
        }
        stdfs::rename(resolved, destination, item);
        if (item == std::errc::cross_device_link) {
            item.clear();
            stdfs::copy(resolved, destination, tree_copy_options | stdfs::copy_options::overwrite_existing, item);
            if (!item) stdfs::remove_all(resolved, item);
        }
    }
}

void del_handler::operator()(const api::request_context&, path_list parameter, error_list& result,
                             std::error_code&) const {
    result.items.reserve(parameter.size());
    for (const auto& path : parameter) {
        auto& item = result.items.emplace_back();
        // The entry itself may be a link (it goes, its target stays); the way to it must not leave the area.
        if (const auto entry = entry_in_area(assets, path.text, area_reach::link, item))
            stdfs::remove_all(*entry, item);
    }
}

void mkdir_handler::operator()(const api::request_context&, path_list parameter, error_list& result,
                               std::error_code&) const {
    result.items.reserve(parameter.size());
    for (const auto& path : parameter) {
        auto& item = result.items.emplace_back();
        if (const auto entry = entry_in_area(assets, path.text, area_reach::anything, item))
            stdfs::create_directories(*entry, item);
    }
}

void ls_handler::operator()(const api::request_context&, path_list parameter, ls_results& result,
                            std::error_code&) const {
    result.items.reserve(parameter.size());
    for (const auto& path : parameter) {
        auto& item = result.items.emplace_back();
        const auto entry = entry_in_area(assets, path.text, area_reach::anything, item.error);
        if (!entry) continue;
        ls_listing listing;
        list_directory(*entry, listing, item.error, 1);
        if (!item.error) item.listing = std::move(listing);
    }
}

}  // namespace lumo::kivo::kivoshell3::fs

namespace lumo::kivo::kivoshell3 {

namespace {

api::node_flags keeping_result(const command_entry& entry) {
    auto flags = entry.flags;
    flags.keeps_result_on_error = true;
    return flags;
}

}  // namespace

void register_file_commands(command_registry& registry, assets_area_lookup lookup) {
    const auto add = [&registry, &lookup](std::string path, auto prototype) {
        registry.add_project_command(std::move(path), [lookup, prototype](std::string name, const command_entry& entry,
                                                                          api::project_services& project) {
            auto handler = prototype;
            handler.assets = lookup(project);
            return api::make_handler_node(std::move(name), handler, keeping_result(entry));
        });
    };
    add("fs.copy", fs::copy_handler{});
    add("fs.del", fs::del_handler{});
    add("fs.ls", fs::ls_handler{});
    add("fs.mkdir", fs::mkdir_handler{});
    add("fs.move", fs::move_handler{});
    add("fs.open", fs::open_handler{});

    // A failed open, read or seek still answers its result as it stood (0, "", the position reported).
    const auto add_plain = [&registry](std::string path, auto handler) {
        registry.add_project_command(std::move(path),
                                     [handler](std::string name, const command_entry& entry, api::project_services&) {
                                         return api::make_handler_node(std::move(name), handler, keeping_result(entry));
                                     });
    };
    add_plain("fs.seek", fs::seek_handler{});
    add_plain("fs.write", fs::write_handler{});
    add_plain("fs.close", fs::close_handler{});
    registry.add_project_command("fs.read", [](std::string name, const command_entry& entry, api::project_services&) {
        return fs::make_read_node(std::move(name), keeping_result(entry));
    });
}

}  // namespace lumo::kivo::kivoshell3
