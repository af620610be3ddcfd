#include <lumo/kivo/project_storage/project_storage.hpp>

#include <fstream>
#include <stdexcept>
#include <typeinfo>

#include <spdlog/logger.h>

#include <lumo/sqlite3pp/database.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/json.hpp>

#include "storage_files.hpp"

namespace lumo::kivo {

namespace fs = std::filesystem;
using storage_detail::exists_or_throw;

namespace {

constexpr unsigned metadata_file_mode = 0644;

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

[[noreturn]] void throw_bad_key(const char* key, const char* what) {
    throw std::runtime_error(std::string("storage_driver_metadata: \"") + key + "\": " + what);
}

fs::path resolve_in(const fs::path& area, const fs::path& rel) {
    return lumo::utils::safe_path_join(rel, area).lexically_normal();
}

}  // namespace

storage_driver_metadata storage_driver_metadata::make_new() {
    storage_driver_metadata m;
    m.base_id = lumo::iosdk::v2::guid::make_random();
    return m;
}

storage_driver_metadata load_storage_metadata(const fs::path& file) {
    auto metadata = storage_driver_metadata::make_new();
    std::ifstream in(file, std::ios::binary);
    lumo::json doc;
    // One value; whatever follows it is not looked at. An unopenable file reads as empty input and fails here.
    in >> doc;
    if (!doc.is_object()) throw std::runtime_error("storage_driver_metadata: not an object");

    if (const auto it = doc.find("baseId"); it != doc.end()) {
        if (!it->is_string()) throw_bad_key("baseId", "invalid type, expected string");
        const auto& text = it->get_ref<const std::string&>();
        const auto id = lumo::iosdk::v2::guid::from_string({text.data(), text.size()});
        if (id.is_invalid()) throw_bad_key("baseId", "invalid value");
        metadata.base_id = id;
    }
    if (const auto it = doc.find("dynamicAssets"); it != doc.end()) {
        if (!it->is_array()) throw_bad_key("dynamicAssets", "invalid type, expected array");
        metadata.dynamic_assets.clear();
        for (const auto& element : *it) {
            if (!element.is_string()) throw_bad_key("dynamicAssets", "invalid type, expected string");
            const auto& text = element.get_ref<const std::string&>();
            if (!is_valid_utf8(text)) throw_bad_key("dynamicAssets", "invalid value");
            metadata.dynamic_assets.insert(fs::path(text));
        }
    }
    if (const auto it = doc.find("layoutVersion"); it != doc.end()) {
        if (!it->is_number_integer()) throw_bad_key("layoutVersion", "invalid type, expected integer");
        const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 3
                                                       : (it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 3);
        if (!in_range) throw_bad_key("layoutVersion", "invalid value");
        metadata.layout_version = static_cast<storage_layout_version>(it->get<std::uint64_t>());
    }
    if (const auto it = doc.find("version"); it != doc.end()) {
        if (!it->is_number_unsigned()) throw_bad_key("version", "invalid type, expected unsigned integer");
        metadata.version = it->get<std::uint64_t>();
    }
    return metadata;
}

std::optional<storage_driver_metadata> read_storage_metadata(const fs::path& file) noexcept {
    try {
        return load_storage_metadata(file);
    } catch (...) {
        return std::nullopt;
    }
}

std::string storage_metadata_text(const storage_driver_metadata& metadata) {
    const auto layout = static_cast<std::uint32_t>(metadata.layout_version);
    if (layout > 3) throw lumo::serialization::serialization_error(typeid(storage_layout_version));
    auto assets = lumo::json::array();
    for (const auto& p : metadata.dynamic_assets) assets.push_back(p.generic_string());
    lumo::json doc = lumo::json::object();
    const auto id_text = metadata.base_id.str();
    doc["baseId"] = std::string(id_text.data(), id_text.size());
    doc["dynamicAssets"] = std::move(assets);
    doc["layoutVersion"] = std::uint64_t{layout};
    doc["version"] = metadata.version;
    return doc.dump(4);
}

fs::path relative_path_canonical(const fs::path& p, const fs::path& base) {
    std::error_code ec;
    const auto cp = fs::weakly_canonical(p, ec);
    if (ec) throw fs::filesystem_error("weakly_canonical", p, ec);
    const auto cb = fs::weakly_canonical(base, ec);
    if (ec) throw fs::filesystem_error("weakly_canonical", base, ec);
    return cp.lexically_relative(cb);
}

project_storage::project_storage(fs::path root, std::shared_ptr<spdlog::logger> logger)
    : root_(std::move(root)), metadata_(read_storage_metadata(metadata_path())) {
    load_asset_manifest(manifest_, root_ / asset_manifest_file_name(), logger.get());
}

lumo::iosdk::v2::guid project_storage::base_id() const noexcept {
    return metadata_ ? metadata_->base_id : lumo::iosdk::v2::guid::invalid();
}

void project_storage::set_base_id(const lumo::iosdk::v2::guid& id) {
    if (!metadata_) throw std::logic_error("metadata not initialized");
    const auto previous = metadata_->base_id;
    metadata_->base_id = id;
    try {
        save_metadata();
    } catch (...) {
        // The object keeps describing what is on disk.
        metadata_->base_id = previous;
        throw;
    }
}

void project_storage::save_metadata() const {
    if (!metadata_) throw std::logic_error("metadata not initialized");
    const auto file = metadata_path();
    // A crash half-way through an in-place rewrite would leave a project whose layout no longer detects.
    lumo::utils::write_file_atomically(file, storage_metadata_text(*metadata_),
                                       storage_detail::file_mode_or(file, metadata_file_mode));
}

void project_storage::create_layout() {
    for (const auto& area : {assets_path(), factory_path(), config_path(), data_path(), data_private_path()}) {
        std::error_code ec;
        fs::create_directories(area, ec);
        if (ec) throw fs::filesystem_error("create_directories", area, ec);
    }
    const bool had_metadata = metadata_.has_value();
    if (!had_metadata) metadata_ = storage_driver_metadata::make_new();
    try {
        save_metadata();
    } catch (...) {
        if (!had_metadata) metadata_.reset();
        throw;
    }
}

int project_storage::detect_layout_version(const storage_ignore_filter& ignore) const {
    if (metadata_) return static_cast<int>(metadata_->layout_version);
    if (!exists_or_throw(root_)) return 0;

    std::error_code ec;
    const auto st = fs::status(root_, ec);
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("status", root_, ec);
    if (!fs::exists(st)) return -1;
    if (!fs::is_directory(st)) return -1;
    const bool empty = fs::is_empty(root_, ec);
    if (ec) throw fs::filesystem_error("is_empty", root_, ec);
    if (empty) return 0;

    bool everything_ignored = true;
    if (ignore) {
        fs::recursive_directory_iterator it(root_, ec);
        if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", root_, ec);
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!ignore(*it, root_)) {
                everything_ignored = false;
                break;
            }
        }
        if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", root_, ec);
    } else {
        everything_ignored = false;  // the root is not empty and nothing is ignored
    }
    if (everything_ignored) return 0;

    if (exists_or_throw(metadata_path())) {
        const auto read = read_storage_metadata(metadata_path());
        return read ? static_cast<int>(read->layout_version) : -1;
    }
    if (exists_or_throw(root_ / ".db" / "project.json")) return 2;
    if (exists_or_throw(root_ / ".db" / "project.sqlite")) return 1;
    return -1;
}

fs::path project_storage::resolve_asset_path(const fs::path& rel) const { return resolve_in(assets_path(), rel); }
fs::path project_storage::resolve_data_path(const fs::path& rel) const { return resolve_in(data_path(), rel); }
fs::path project_storage::resolve_data_private_path(const fs::path& rel) const {
    return resolve_in(data_private_path(), rel);
}

void project_storage::copy_into_assets(const fs::path& source, const fs::path& rel) const {
    const auto target = resolve_asset_path(rel);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw fs::filesystem_error("create_directories", target.parent_path(), ec);
    fs::copy(source, target, fs::copy_options::recursive, ec);
    if (ec) throw fs::filesystem_error("copy", source, target, ec);
}

fs::path project_storage::database_file_path(std::uint32_t kind, std::string_view name) const {
    fs::path file(std::string(name) + ".sqlite");
    if (kind & recorder_database) file = resolve_in("data-recorders", file);
    return resolve_data_path(file);
}

lumo::sqlite3pp::database project_storage::database_path(std::uint32_t kind, std::string_view name, bool create) const {
    const auto file = database_file_path(kind, name);
    if (!create) {
        if (!exists_or_throw(file)) throw std::runtime_error("database does not exist");
    } else {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw fs::filesystem_error("create_directories", file.parent_path(), ec);
    }
    return lumo::sqlite3pp::database::open(file, lumo::sqlite3pp::database::read_write_flags);
}

void project_storage::remove_database(std::string_view name) const {
    const auto file = database_file_path(plain_database, name);
    if (!exists_or_throw(file)) return;
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(fs::path(file.native() + "-wal"), ignored);
    fs::remove(fs::path(file.native() + "-shm"), ignored);
}

}  // namespace lumo::kivo
