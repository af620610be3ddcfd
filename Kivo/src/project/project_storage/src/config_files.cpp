#include <lumo/kivo/project_storage/project_storage.hpp>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <lumo/utils/fs/platform.hpp>

#include "storage_files.hpp"

namespace lumo::kivo {

namespace fs = std::filesystem;
using storage_detail::exists_or_throw;

namespace {

constexpr unsigned config_file_mode = 0644;

// One document; comments allowed, nothing but white space after it. Null when the file does not exist.
lumo::json read_document(const fs::path& file, const std::string& open_error) {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const auto ec = lumo::utils::last_error_code();
        if (ec == std::errc::no_such_file_or_directory) return nullptr;
        if (open_error.empty()) throw std::system_error(ec);
        throw std::system_error(ec, open_error);
    }
    return lumo::json::parse(in, nullptr, true, true);
}

void write_document(const fs::path& file, std::string text, const std::string& write_error) {
    try {
        lumo::utils::write_file_atomically(file, text, storage_detail::file_mode_or(file, config_file_mode));
    } catch (const std::system_error& e) {
        if (write_error.empty()) throw std::system_error(e.code());
        throw std::system_error(e.code(), write_error);
    }
}

}  // namespace

fs::path project_storage::config_file_path(std::string_view name, bool for_writing) const {
    const fs::path file(std::string(name) + ".json");
    auto config = lumo::utils::safe_path_join(file, config_path());
    if (for_writing || exists_or_throw(config)) return config;
    return lumo::utils::safe_path_join(file, factory_path());
}

lumo::json project_storage::read_config_file(std::string_view name) const {
    return read_document(config_file_path(name, false),
                         "could not open config file \"" + std::string(name) + "\" for reading");
}

void project_storage::write_config_file(std::string_view name, const lumo::json& document) const {
    const auto file = config_file_path(name, true);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw fs::filesystem_error("create_directories", file.parent_path(), ec);
    // Written through a temporary file: a crash during a save must not leave a truncated file behind, or the
    // project would not load again.
    write_document(file, document.dump(4) + "\n", "error while writing to config file \"" + std::string(name) + "\"");
}

void project_storage::copy_config_to_factory() const {
    const auto config = config_path();
    const auto factory = factory_path();
    const fs::path backup(factory.native() + ".bak");
    if (!exists_or_throw(config)) return;

    std::error_code ec;
    if (!exists_or_throw(factory)) {
        fs::create_directories(factory, ec);
        if (ec) throw fs::filesystem_error("create_directories", factory, ec);
    }
    if (exists_or_throw(backup)) {
        fs::remove_all(backup, ec);
        if (ec) throw fs::filesystem_error("remove_all", backup, ec);
    }
    fs::create_directories(backup, ec);
    if (ec) throw fs::filesystem_error("create_directories", backup, ec);

    std::vector<fs::path> names;
    fs::directory_iterator it(config, ec);
    if (ec) throw fs::filesystem_error("directory_iterator::directory_iterator", config, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", config, ec);
        names.push_back(relative_path_canonical(it->path(), config));
    }
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", config, ec);

    for (const auto& n : names) {
        if (!exists_or_throw(factory / n)) continue;
        fs::copy_file(factory / n, backup / n, ec);
        if (ec) throw fs::filesystem_error("copy_file", factory / n, backup / n, ec);
    }

    for (const auto& n : names) {
        fs::copy_file(config / n, factory / n, fs::copy_options::overwrite_existing, ec);
        if (!ec) continue;
        const fs::filesystem_error failure("copy_file", config / n, factory / n, ec);
        std::error_code ignored;
        for (fs::directory_iterator b(backup, ignored); !ignored && b != fs::directory_iterator();
             b.increment(ignored)) {
            std::error_code copy_ignored;
            fs::copy_file(b->path(), factory / b->path().lexically_relative(backup),
                          fs::copy_options::overwrite_existing, copy_ignored);
        }
        fs::remove_all(backup, ignored);
        throw failure;
    }

    std::error_code ignored;
    for (const auto& n : names) fs::remove(config / n, ignored);
    fs::remove_all(backup, ignored);
}

lumo::json project_storage::read_velmo_json() const { return read_document(root_ / "velmo.json", {}); }

void project_storage::write_velmo_json(const lumo::json& document) const {
    write_document(root_ / "velmo.json", document.dump(4), {});
}

}  // namespace lumo::kivo
