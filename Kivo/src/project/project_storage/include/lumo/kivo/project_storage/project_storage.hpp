#pragma once

// How one project (or workspace) directory is laid out: its areas, its metadata "storage.json", the layout
// generation of an existing directory, paths inside an area that no caller text can leave, and the
// project's SQLite databases.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/project_storage/asset_manifest.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::sqlite3pp {
class database;
}

namespace lumo::kivo {

enum class storage_layout_version : std::uint32_t { blank = 0, v1 = 1, v2 = 2, v3 = 3 };

struct storage_driver_metadata {
    lumo::iosdk::v2::guid base_id;  // the project's lineage across workspaces
    storage_layout_version layout_version = storage_layout_version::v3;
    std::set<std::filesystem::path> dynamic_assets;  // relative to the assets area; exempt from the asset check
    std::uint64_t version = 0;                       // carried through, not interpreted

    // A new record: random base_id, layout v3, no dynamic assets, version 0.
    static storage_driver_metadata make_new();
};

// Decides whether an entry below `root` is left out of the layout detection; empty: nothing is.
using storage_ignore_filter =
    std::function<bool(const std::filesystem::directory_entry& entry, const std::filesystem::path& root)>;

// Database kinds: bit 0 set puts the database below "data-recorders".
inline constexpr std::uint32_t plain_database = 0;
inline constexpr std::uint32_t recorder_database = 1;

class project_storage {
public:
    // Reads "storage.json" and the assets manifest; a missing or unreadable metadata file leaves the metadata
    // empty. An existing manifest that cannot be read is logged as a warning on `logger` (when given).
    explicit project_storage(std::filesystem::path root, std::shared_ptr<spdlog::logger> logger = {});

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path metadata_path() const { return root_ / "storage.json"; }
    std::filesystem::path assets_path() const { return root_ / "assets"; }
    std::filesystem::path factory_path() const { return root_ / "factory"; }
    std::filesystem::path config_path() const { return root_ / "config"; }
    std::filesystem::path data_path() const { return root_ / "data"; }
    std::filesystem::path data_private_path() const { return root_ / "data-private"; }

    const std::optional<storage_driver_metadata>& metadata() const noexcept { return metadata_; }
    const std::optional<asset_manifest>& manifest() const noexcept { return manifest_; }

    // The invalid guid when there is no metadata.
    lumo::iosdk::v2::guid base_id() const noexcept;
    // Both throw std::logic_error "metadata not initialized" without metadata. The file is replaced
    // atomically; a failed write throws (std::system_error or filesystem_error "rename").
    void set_base_id(const lumo::iosdk::v2::guid& id);
    void save_metadata() const;
    // Creates the five areas (existing ones stay), gives the object metadata when it has none and rewrites
    // "storage.json".
    void create_layout();
    // -1 (not a project layout), or 0 blank, 1, 2, 3. Throws filesystem_error when the disk cannot be asked.
    int detect_layout_version(const storage_ignore_filter& ignore = {}) const;

    // `rel` resolved inside the area: root name, root directory and leading ".." are dropped, so the result
    // never leaves the area. Lexical only; nothing is looked up on disk.
    std::filesystem::path resolve_asset_path(const std::filesystem::path& rel) const;
    std::filesystem::path resolve_data_path(const std::filesystem::path& rel) const;
    std::filesystem::path resolve_data_private_path(const std::filesystem::path& rel) const;
    // Copies a file or a directory tree to `rel` inside the assets area; an existing target file fails.
    void copy_into_assets(const std::filesystem::path& source, const std::filesystem::path& rel) const;

    std::filesystem::path database_file_path(std::uint32_t kind, std::string_view name) const;
    // create false: a missing file throws std::runtime_error "database does not exist".
    lumo::sqlite3pp::database database_path(std::uint32_t kind, std::string_view name, bool create) const;
    // Removes the plain database `name` and its "-wal" and "-shm" companions; failures are ignored.
    void remove_database(std::string_view name) const;

    // Configuration files: `name` + ".json", read from the config area when there, else from the factory area;
    // always written to the config area. Names with separators land in subdirectories, never outside the area.
    std::filesystem::path config_file_path(std::string_view name, bool for_writing) const;
    // A null value when the file is in neither area. Comments are allowed; text after the document is not.
    // Throws std::system_error "could not open config file ..." or the JSON parse error.
    lumo::json read_config_file(std::string_view name) const;
    // Replaces the config area's file atomically (its mode kept): 4-space indentation and a final "\n".
    // Throws std::system_error "error while writing to config file ..." and leaves the old file intact.
    void write_config_file(std::string_view name, const lumo::json& document) const;
    // Moves every file of the config area into the factory area; a failed copy restores the factory files.
    void copy_config_to_factory() const;
    // "velmo.json" in the root: null when missing; written atomically without a final newline.
    lumo::json read_velmo_json() const;
    void write_velmo_json(const lumo::json& document) const;

    // Compares the held manifest with a fresh scan of the assets area; empty without a manifest.
    std::vector<asset_verification_result> verify_assets() const;

private:
    std::filesystem::path root_;
    std::optional<storage_driver_metadata> metadata_;
    std::optional<asset_manifest> manifest_;
};

// Throws on every failure (parse error, a key outside its format).
storage_driver_metadata load_storage_metadata(const std::filesystem::path& file);
// Empty on any failure.
std::optional<storage_driver_metadata> read_storage_metadata(const std::filesystem::path& file) noexcept;
// The exact text of "storage.json": sorted camelCase keys, 4-space indentation, no final newline. Throws
// lumo::serialization::serialization_error ("invalid enum value") for a layout version outside 0 to 3.
std::string storage_metadata_text(const storage_driver_metadata& metadata);
// p relative to base, both made weakly canonical; filesystem_error "weakly_canonical" on failure.
std::filesystem::path relative_path_canonical(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace lumo::kivo
