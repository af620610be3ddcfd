#pragma once

// The host object every loaded I/O extension reaches the server through: the server version, the directories it
// may use, the certificate store of its project, the server log, and the structure types of its values. Plug-in
// code calls it from its own threads; no exception escapes into the plug-in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/interfaces/backend_context.hpp>
#include <lumo/kivo/plugin_host/structure_types.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// Where a context points its plug-in; fixed by the server's settings and the project.
struct backend_paths {
    std::filesystem::path configuration_directory;
    std::filesystem::path resource_directory;
    std::filesystem::path projects_directory;
    // The project's data area; none for an extension outside a project.
    std::optional<std::filesystem::path> project_data_directory;
    iosdk::v2::io_version server_version{2, 21, 0, 0};
};

// Replaces \ / : * ? " < > | by '_'; a name of dots only (and the empty name) becomes as many '_' (at least one),
// so it can never name the folder it is joined to or its parent.
std::string sanitize_file_name(std::string_view name);

class io_backend_context final : public iosdk::v2::interfaces::backend_context {
public:
    io_backend_context(std::string library_name, std::string instance_name, std::unique_ptr<structure_type_scope> scope,
                       std::shared_ptr<const backend_paths> paths, std::shared_ptr<spdlog::logger> logger);
    ~io_backend_context() override;

    // Hands the plug-in a certificate store view for one instance; replaces (destroys) the previous view.
    void set_certificate_scope(std::unique_ptr<iosdk::v2::interfaces::certificate_store> view,
                               const iosdk::v2::guid& instance_storage_guid,
                               const iosdk::v2::guid& plugin_storage_guid);
    // All bits set until a view was attached.
    iosdk::v2::guid instance_storage_guid() const noexcept { return instance_guid_; }
    iosdk::v2::guid plugin_storage_guid() const noexcept { return plugin_guid_; }
    const structure_type_scope& structure_scope() const noexcept { return *scope_; }

    iosdk::v2::io_version backend_version() override;
    iosdk::v2::utility::string backend_data_directory() override;
    iosdk::v2::utility::string project_directory() override;
    iosdk::v2::utility::string shared_extension_directory() override;
    iosdk::v2::utility::string private_extension_directory() override;
    iosdk::v2::utility::string resource_directory() override;
    iosdk::v2::interfaces::certificate_store* certificate_store() override { return store_view_.get(); }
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
    void clear_structure_types() override;

private:
    template <class F>
    iosdk::v2::utility::string directory_slot(const char* name, F&& make_path) noexcept;
    void report_exception(const char* name) noexcept;

    std::string library_name_;
    std::string instance_name_;
    std::shared_ptr<const backend_paths> paths_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<structure_type_scope> scope_;
    std::unique_ptr<iosdk::v2::interfaces::certificate_store> store_view_;
    iosdk::v2::guid instance_guid_ = iosdk::v2::guid::invalid();
    iosdk::v2::guid plugin_guid_ = iosdk::v2::guid::invalid();
};

}  // namespace lumo::kivo
