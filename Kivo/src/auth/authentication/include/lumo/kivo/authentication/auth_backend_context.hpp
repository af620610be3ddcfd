#pragma once

// The host object a realm plug-in receives at creation: where it keeps its files, and where its log lines go.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/interfaces/backend_context.hpp>

namespace lumo::kivo {

// Where a scope's realms live: fixed when the manager is made.
struct realm_environment {
    std::filesystem::path config_directory;                       // the server's configuration directory
    std::filesystem::path resources_directory;                    // the program's resources
    std::filesystem::path plugin_directory;                       // the only place realm libraries are loaded from
    std::optional<std::filesystem::path> projects_directory;      // project scopes only
    std::optional<std::filesystem::path> project_data_directory;  // the project's data area, project scopes only
    iosdk::v2::io_version version;                                // the server's program version
};

// The lexically normal form of a path (single dots dropped, "name/.." folded), without touching the file system.
std::filesystem::path to_long_path(const std::filesystem::path& path);
// Replaces each of \ / : * ? " < > | by an underscore.
std::string sanitize_file_name(std::string name);

class auth_backend_context final : public iosdk::v2::interfaces::backend_context {
public:
    auth_backend_context(std::string library_file_name, std::string realm_name,
                         std::shared_ptr<const realm_environment> environment, std::shared_ptr<spdlog::logger> logger);

    iosdk::v2::io_version backend_version() override;
    iosdk::v2::utility::string backend_data_directory() override;
    iosdk::v2::utility::string project_directory() override;
    iosdk::v2::utility::string shared_extension_directory() override;
    iosdk::v2::utility::string private_extension_directory() override;
    iosdk::v2::utility::string resource_directory() override;
    iosdk::v2::interfaces::certificate_store* certificate_store() override { return nullptr; }
    void push_log_record(iosdk::v2::log_severity_level level, iosdk::v2::utility::string_view text) override;
    iosdk::v2::io_data_type lookup_data_type(const iosdk::v2::plc_identifier& identifier,
                                             iosdk::v2::io_error& error) override;
    iosdk::v2::io_structure_type lookup_structure_type(const iosdk::v2::io_data_type& type,
                                                       iosdk::v2::io_error& error) override;
    iosdk::v2::io_data_type register_structure_type(const iosdk::v2::plc_identifier& identifier,
                                                    iosdk::v2::io_structure_type structure,
                                                    iosdk::v2::io_error& error) override;
    void replace_structure_type(const iosdk::v2::io_data_type& type, iosdk::v2::io_structure_type structure,
                                iosdk::v2::io_error& error) override;
    void unregister_structure_type(const iosdk::v2::io_data_type& type, iosdk::v2::io_error& error) override;
    void clear_structure_types() override {}

    // The private directory as a path (empty for an unnamed realm).
    std::filesystem::path private_directory() const;

private:
    template <typename F>
    iosdk::v2::utility::string guarded(const char* function, F&& compute) noexcept;

    std::string library_file_name_;
    std::string realm_name_;
    std::shared_ptr<const realm_environment> environment_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace lumo::kivo
