#pragma once

// The assets manifest "assets.manifest.json": size and SHA-256 of every file of a project's assets area, and
// the comparison of a manifest with what is on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

class project_storage;

// Keys compare element by element, so "a/b" read from a file finds the file a scan lists under a/b.
struct asset_path_hash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

struct asset_manifest_tag;

template <>
struct versioned_config_storage<asset_manifest_tag, 0> {
    struct type {
        struct file_entry {
            std::uint64_t file_size = 0;
            std::string hash;  // 64 lowercase hexadecimal digits
            friend bool operator==(const file_entry&, const file_entry&) = default;
        };
        // The file this record was read from or last saved to; empty for a scan. Never written.
        std::filesystem::path path;
        std::unordered_map<std::filesystem::path, file_entry, asset_path_hash> files;
    };
};

using asset_manifest = versioned_config_storage<asset_manifest_tag, 0>::type;

// One difference between the manifest and the disk; at least one side is set.
struct asset_verification_result {
    std::filesystem::path path;
    std::optional<asset_manifest::file_entry> expected;  // empty: the manifest does not list the file
    std::optional<asset_manifest::file_entry> actual;    // empty: the file is not on disk
};

// "assets.manifest.json", relative to a project root.
std::filesystem::path asset_manifest_file_name();

// Throws on every failure: std::system_error (cannot open), the JSON parse error, std::runtime_error "Invalid
// configuration version" or std::runtime_error naming the entry that does not fit.
asset_manifest read_asset_manifest(const std::filesystem::path& file);
// Fills `slot` from `file`, or leaves it empty. A missing file is silent; a file that exists but cannot be
// read is logged as a warning on `logger` (when given), since the project's assets then go unchecked.
void load_asset_manifest(std::optional<asset_manifest>& slot, const std::filesystem::path& file,
                         spdlog::logger* logger);

// Size and digest of every regular file below `directory` (links to files count, links to directories are
// not followed); an empty manifest when the directory cannot be listed at all.
asset_manifest scan_assets(const std::filesystem::path& directory);
// The manifest's JSON text: keys sorted, 4-space indentation, no final newline.
std::string asset_manifest_text(const asset_manifest& manifest);
// Replaces `file` atomically (an existing file keeps its mode); sets `manifest.path` to `file` afterwards.
void save_asset_manifest(asset_manifest& manifest, const std::filesystem::path& file);
// Scans the storage's assets area and saves the result as its root / "assets.manifest.json".
void write_asset_manifest(const project_storage& storage);
// Logs one error line per finding on `logger` and returns the findings.
std::vector<asset_verification_result> verify_asset_integrity(const project_storage& storage, spdlog::logger& logger);

}  // namespace lumo::kivo
