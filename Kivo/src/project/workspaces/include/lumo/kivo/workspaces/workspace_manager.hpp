#pragma once

// Workspaces: private working copies of projects that the designer edits through the server and publishes back.
//
// The manager works in one directory, the workspaces root (the projects directory followed by ".workspace"). Each
// workspace there has an info file "<guid>.json" and a project directory "<guid>". The manager indexes the root at
// construction and removes what is stale (older than 30 days since its last recovery, never completed, or not
// described by an info file), hands out handles to registered workspaces, creates empty workspaces and copies of
// published projects, takes lost workspaces back, and publishes a workspace's components into a project directory.
//
// What the manager needs of the application (the projects directory, loading and unloading projects, the audit
// trail) is the small interface `workspace_host`; the application implements it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/kivo/project_storage/workspace_components.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

enum class workspace_errc : int {
    success = 0,
    not_found = 1,
    not_loaded = 2,
    already_exists = 3,
    already_loaded = 4,
    failed_to_load = 5,
    metadata_corrupted = 6,
    guid_mismatch = 7,  // has no text of its own
    corrupted = 8,
    invalid_project_path = 9,
    unsupported_storage_layout = 10,
    base_guid_mismatch = 11,
};

// "lumo:kivo:workspace".
class workspace_error_category_type final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
const std::error_category& workspace_error_category() noexcept;
std::error_code make_error_code(workspace_errc e) noexcept;

// The application as the workspace manager sees it. Every operation may be called from any thread.
class workspace_host {
public:
    virtual ~workspace_host() = default;
    // The projects directory, "%configpath%" resolved.
    virtual std::filesystem::path projects_directory() const = 0;
    // Loads `folder` as the project `name` synchronously; the load's error, or success.
    virtual std::error_code load_project(std::string_view name, const std::filesystem::path& folder,
                                         bool as_workspace) = 0;
    // Unloads the loaded project of that name; false when none is loaded.
    virtual bool unload_project(std::string_view name) = 0;
    virtual bool is_project_loaded(std::string_view name) const = 0;
    // The server's audit trail.
    virtual void write_record(records::log_record record) = 0;
};

// Time points of the info file and of command results: signed 100-nanosecond ticks since 1970-01-01 UTC.
std::int64_t to_ticks(std::chrono::system_clock::time_point time) noexcept;
std::chrono::system_clock::time_point from_ticks(std::int64_t ticks) noexcept;
// A path as UTF-8 text with every '\' written as '/'.
std::string portable_path_text(const std::filesystem::path& path);

struct workspace_info {
    lumo::iosdk::v2::guid guid{0, 0};
    std::string app_name;                // empty only for transient workspaces
    std::filesystem::path publish_path;  // relative paths count below the projects directory
    std::chrono::system_clock::time_point created{};
    std::chrono::system_clock::time_point accessed{};  // creation or last recovery; decides expiry
    bool in_use = false;                               // never written to the file
    bool incomplete = false;                           // until the content is laid out or copied in
};

// The info file's object (snake_case keys, sorted) and the workspace commands' result.
lumo::json workspace_info_json(const workspace_info& info);
// Throws std::runtime_error naming the key that is missing or of the wrong type.
workspace_info workspace_info_from_json(const lumo::json& document);

class workspace_manager;

// Refers to one registered workspace. Move-only; an empty handle refers to nothing. Releasing it clears the in-use
// mark it set and, when it does not keep the workspace (or the workspace never completed), removes the workspace.
// A handle whose workspace was removed meanwhile releases nothing.
class workspace_handle {
public:
    workspace_handle() noexcept = default;
    workspace_handle(workspace_handle&& other) noexcept;
    workspace_handle& operator=(workspace_handle&& other) noexcept;
    workspace_handle(const workspace_handle&) = delete;
    workspace_handle& operator=(const workspace_handle&) = delete;
    ~workspace_handle();

    explicit operator bool() const noexcept { return record_ != nullptr; }
    // A copy of the record; the empty info for an empty handle or a workspace that is gone.
    workspace_info info() const;
    lumo::iosdk::v2::guid guid() const noexcept { return guid_; }
    void reset() noexcept;

private:
    friend class workspace_manager;
    workspace_handle(workspace_manager* manager, workspace_info* record, bool keep, bool marked) noexcept;
    // Empties the handle without releasing anything.
    void detach() noexcept;

    workspace_manager* manager_ = nullptr;
    workspace_info* record_ = nullptr;
    lumo::iosdk::v2::guid guid_{0, 0};
    bool keep_ = false;
    bool marked_ = false;  // this handle set the in-use mark
};

class workspace_manager {
public:
    enum create_option : std::uint32_t {
        skip_publish_path_check = 1,
        skip_app_name_check = 2,
        transient = 4,
        load_as_project = 8,
        new_layout = 16,
    };
    using create_options = std::uint32_t;

    struct save_options {
        workspace_component_set components{workspace_components::everything_safe};
        bool merge_config = false;
        bool overwrite = false;
        bool allow_base_guid_mismatch = false;
        // The client for whom the copy is made; with it the publish is recorded on the audit trail.
        std::optional<std::string> client_endpoint;
    };

    // Workspaces expire this long after their last recovery.
    static constexpr std::chrono::seconds expiry{2'592'000};

    // Indexes `root` and removes stale workspaces; reports nothing. Throws filesystem_error when an entry's status
    // cannot be read.
    workspace_manager(workspace_host& host, std::filesystem::path root, std::shared_ptr<spdlog::logger> logger);
    workspace_manager(const workspace_manager&) = delete;
    workspace_manager& operator=(const workspace_manager&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }

    workspace_handle find(const lumo::iosdk::v2::guid& guid);
    workspace_handle find_by_guid_text(std::string_view text);
    workspace_handle acquire(const lumo::iosdk::v2::guid& guid);
    workspace_info find_by_app_name(std::string_view name) const;
    bool app_name_in_use(std::string_view name) const;

    workspace_handle create(std::string_view app_name, const std::filesystem::path& publish_path,
                            create_options options, std::error_code& error);
    workspace_handle open(std::string_view app_name, std::error_code& error);
    workspace_handle recover(const lumo::iosdk::v2::guid& guid, std::error_code& error);
    void discard(const lumo::iosdk::v2::guid& guid, std::error_code& error);
    void verify_asset_integrity(const workspace_handle& handle, std::error_code& error);
    std::filesystem::path workspace_directory(const workspace_handle& handle) const;
    std::filesystem::path workspace_directory(const lumo::iosdk::v2::guid& guid) const;
    ignore_patterns make_ignore_patterns(const workspace_info& info, std::error_code& error) const;

    // Publishes the workspace's components into its own project directory, under its own name.
    void save(const workspace_handle& handle, const save_options& options, std::error_code& error);
    // Publishes into the projects directory joined with `app_name`, under that name.
    void save(const workspace_info& info, std::string_view app_name, const save_options& options,
              std::error_code& error);
    // Publishes into the workspace's project directory, then removes the workspace; on success the handle is empty.
    void close(workspace_handle& handle, const save_options& options, std::error_code& error);
    void close(workspace_handle& handle, std::error_code& error);

    // The copy of the chosen components from `workspace` to `target` (laid out first when blank), the factory
    // merge, the publish record and the target's new manifest. Each component is staged beside its place and
    // swapped in, so a failed copy leaves the target's part as it was.
    void export_components(const project_storage& workspace, const project_storage& target,
                           workspace_component_set components, bool merge_config,
                           const std::optional<std::string>& client_endpoint, const ignore_patterns& ignore,
                           std::error_code& error);

private:
    friend class workspace_handle;

    using map_type = std::unordered_map<lumo::iosdk::v2::guid, workspace_info>;

    void index_root();
    void remove_stale_workspaces();
    void release(workspace_handle& handle) noexcept;
    bool is_registered(const lumo::iosdk::v2::guid& guid, const workspace_info* record) const;
    workspace_info load_info(const std::filesystem::path& path, std::error_code& error) const;
    void write_info(const workspace_info& info, std::error_code& error) const;
    workspace_info copy_record(const workspace_handle& handle) const;
    void erase(const lumo::iosdk::v2::guid& guid);
    lumo::iosdk::v2::guid allocate_directory(std::error_code& error);
    void remove_files(const std::string& guid_text, std::error_code& error);
    void remove_workspace(const lumo::iosdk::v2::guid& guid, std::error_code& error);
    void copy_tree_filtered(const std::filesystem::path& source, const std::filesystem::path& target,
                            const ignore_patterns& ignore, std::error_code& error) const;
    void publish(const workspace_info& info, std::string_view app_name, const std::filesystem::path& publish_path,
                 const save_options& options, bool closing, std::error_code& error);

    workspace_host& host_;
    std::filesystem::path root_;
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    map_type workspaces_;
};

// Whether the file system accepts `path` as a name: false only when asking for its status fails because the name
// itself is refused (too long, or otherwise invalid).
bool is_valid_project_path(const std::filesystem::path& path);

// Removes every entry below `directory` that `ignore` does not match, contents before their directories; a
// directory that still holds ignored entries stays. The last failure is the result.
void clear_tree_except_ignored(const std::filesystem::path& directory, const ignore_patterns& ignore,
                               std::error_code& error);

// Brings a blank project folder (missing or empty) to the current layout through a temporary workspace that is
// laid out and then closed over the folder. A folder of the current layout is left alone. Older layouts need a
// migration the server does not have: std::runtime_error. Failures of the workspace throw std::system_error.
void upgrade_blank_project_storage(workspace_manager& manager, const std::filesystem::path& folder);

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::workspace_errc> : std::true_type {};
