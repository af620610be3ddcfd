#include <lumo/kivo/app/data_directory.hpp>

#include <lumo/sqlite3pp/sqlite3pp.hpp>
#include <lumo/utils/fs/platform.hpp>

#include <spdlog/logger.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

#include <string>
#include <string_view>

namespace lumo::kivo {

namespace {

struct template_file {
    std::string_view name;
    std::string_view label;
    bool stop_on_failure;
};

constexpr template_file template_files[] = {
    {"httpd.json", "default webserver configuration", false},
    {"mime.types", "default webserver configuration", false},
};

// An error code as log lines show it: "<category>:<value>".
std::string code_text(const std::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

bool exists_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

void restrict_to_owner(const std::filesystem::path& path, std::error_code& error) noexcept {
    namespace fs = std::filesystem;
    error.clear();
    const bool dir = fs::is_directory(path, error);
    if (error) return;
    fs::permissions(path, dir ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write),
                    fs::perm_options::replace, error);
}

void setup_data_directory(const std::filesystem::path& resources, const std::filesystem::path& data_dir,
                          const std::filesystem::path& projects_dir, spdlog::logger& log) {
    namespace fs = std::filesystem;
    if (!fs::exists(resources)) {
        log.warn("Skipping data directory setup because template files could not be found.\n  path(): {}",
                 resources.string());
        return;
    }

    if (!exists_quietly(data_dir)) {
        log.trace("Data directory does not exist. Creating it..\n  path(): {}", data_dir.string());
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec && ec != std::errc::file_exists) {
            log.error("Unable to create data directory.\n  path(): {}\n  error_code(): {}:{}", data_dir.string(),
                      code_text(ec), ec.message());
        } else {
            restrict_to_owner(data_dir, ec);
            if (ec)
                log.warn("Unable to adjust permissions of data directory.\n  path(): {}\n  error_code(): {}:{}",
                         data_dir.string(), code_text(ec), ec.message());
        }
    }

    for (const auto& row : template_files) {
        const fs::path source = resources / row.name;
        const fs::path target = data_dir / row.name;
        if (exists_quietly(target)) continue;
        std::error_code ec;
        fs::copy_file(source, target, fs::copy_options::none, ec);
        if (ec) {
            if (ec != std::errc::file_exists) {
                log.error("Unable to create {}.\n  path(): {}\n  error_code(): {}:{}", row.label, target.string(),
                          code_text(ec), ec.message());
                if (row.stop_on_failure) return;
                continue;
            }
        }
        restrict_to_owner(target, ec);
        if (ec)
            log.warn("Unable to adjust permissions of {}.\n  path(): {}\n  error_code(): {}:{}", row.label,
                     target.string(), code_text(ec), ec.message());
    }

    if (!exists_quietly(projects_dir)) {
        std::error_code ec;
        fs::create_directories(projects_dir, ec);
        if (ec) {
            log.error("Unable to create project directory.\n  path(): {}\n  error_code(): {}:{}", projects_dir.string(),
                      code_text(ec), ec.message());
        } else {
            restrict_to_owner(projects_dir, ec);
            if (ec)
                log.warn("Unable to adjust permissions of project directory.\n  path(): {}\n  error_code(): {}:{}",
                         projects_dir.string(), code_text(ec), ec.message());
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Copies for backups

namespace {

struct project_data_entry {
    std::string_view name;
    bool directory;
};

constexpr project_data_entry project_data_list[] = {
    {"auth-private", true},        {"auth-shared", true},        {"access.json", false},     {"alarms.json", false},
    {"custom.sqlite", false},      {"extensions.json", false},   {"hmi.sqlite", false},      {"items.json", false},
    {"project.json", false},       {"recipes.json", false},      {"recorders.json", false},  {"statements.json", false},
    {"structures_v0.json", false}, {"token-privkey.pem", false}, {"userdata.sqlite", false},
};

bool not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool is_journal_side_file(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    return ext.ends_with("-shm") || ext.ends_with("-wal");
}

// A link that leads out of the tree being copied.
bool leaves_tree(const std::filesystem::directory_entry& entry, const std::filesystem::path& canonical_source) {
    std::error_code ec;
    if (!entry.is_symlink(ec) || ec) return false;
    const auto resolved = std::filesystem::weakly_canonical(entry.path(), ec);
    return ec || !lumo::utils::path_starts_with(resolved, canonical_source);
}

// Walks `source` and copies what `take` accepts (by its path relative to `source`).
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& error,
               const std::function<bool(const std::filesystem::path&)>& take) {
    namespace fs = std::filesystem;
    error.clear();
    fs::create_directories(target, error);
    if (error) return;
    const fs::path canonical_source = fs::weakly_canonical(source, error);
    if (error) return;
    fs::recursive_directory_iterator it(source, error);
    if (error) return;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        // Lexically: resolving links here would put a linked file at the place of its target.
        const fs::path relative = entry.path().lexically_relative(source);
        if (take(relative) && !leaves_tree(entry, canonical_source)) {
            std::error_code status_error;
            const fs::file_status status = fs::status(entry.path(), status_error);
            if (status_error && !not_found(status_error))
                throw fs::filesystem_error("directory_entry::status", entry.path(), status_error);
            const fs::path destination = target / relative;
            if (fs::is_directory(status)) {
                fs::create_directory(destination, error);
            } else if (fs::is_regular_file(status)) {
                if (!is_journal_side_file(entry.path())) copy_file_or_database(entry.path(), destination, error);
            } else {
                fs::copy(entry.path(), destination, fs::copy_options::none, error);
            }
            if (error) return;
        }
        std::error_code next_error;
        it.increment(next_error);
        if (next_error) throw fs::filesystem_error("recursive_directory_iterator::operator++", next_error);
    }
}

}  // namespace

bool copy_database(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& error) {
    auto from = lumo::sqlite3pp::database::open_read_only(source, error);
    if (error) return false;
    auto to = lumo::sqlite3pp::database::open_read_write(target, error);
    if (error) return false;
    lumo::sqlite3pp::database::backup(from.handle(), to, "main", "main", error);
    if (error) return false;
    error.clear();
    return true;
}

void copy_file_or_database(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::error_code& error) {
    namespace fs = std::filesystem;
    error.clear();
    const fs::file_status status = fs::status(source, error);
    if (error) return;
    if (!fs::is_regular_file(status)) {
        error = std::make_error_code(std::errc::file_exists);
        return;
    }
    std::array<char, 16> head{};
    std::FILE* file = std::fopen(source.c_str(), "rb");
    if (!file) {
        error = lumo::utils::last_error_code();
        return;
    }
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    std::fclose(file);
    if (got >= 15 && std::memcmp(head.data(), "SQLite format 3", 15) == 0) {
        copy_database(source, target, error);
        return;
    }
    fs::copy_file(source, target, fs::copy_options::none, error);
}

void copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::error_code& error) {
    copy_tree(source, target, error, [](const std::filesystem::path&) { return true; });
}

void copy_project_directory(const std::filesystem::path& source, const std::filesystem::path& target,
                            std::error_code& error) {
    namespace fs = std::filesystem;
    copy_tree(source, target, error, [](const fs::path& relative) {
        const fs::path first = *relative.begin();
        return first != ".db" && first != ".audit";
    });
    if (error) return;
    std::error_code ec;
    fs::create_directories(target / ".db", ec);
    if (ec) throw fs::filesystem_error("create_directories", target / ".db", ec);
    const fs::path data = source / ".db";
    const fs::path canonical_data = fs::weakly_canonical(data, ec);
    for (const auto& item : project_data_list) {
        const fs::path from = data / item.name;
        std::error_code exists_error;
        const bool present = fs::exists(from, exists_error);
        if (exists_error && !not_found(exists_error)) throw fs::filesystem_error("exists", from, exists_error);
        if (!present) continue;
        if (leaves_tree(fs::directory_entry(from), canonical_data)) continue;
        if (item.directory)
            copy_directory_tree(from, target / ".db" / item.name, error);
        else
            copy_file_or_database(from, target / ".db" / item.name, error);
        if (error) return;
    }
}

}  // namespace lumo::kivo
