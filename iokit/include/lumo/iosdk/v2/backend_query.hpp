#pragma once

// Thin wrapper through which plug-ins call their backend context, so that the
// calls go through the SDK library's code.

#include <filesystem>
#include <string>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/interfaces/backend_context.hpp>

namespace lumo::iosdk::v2 {

class LUMO_IOSDK_API backend_query {
public:
    // The context must not be null; the plug-in factory has refused a null one.
    explicit backend_query(interfaces::backend_context* context) noexcept : p_context(context) {}

    io_version backend_version() const;
    std::filesystem::path backend_data_directory() const { return p_path(p_backend_data_directory()); }
    std::filesystem::path project_directory() const { return p_path(p_project_directory()); }
    std::filesystem::path shared_extension_directory() const { return p_path(p_shared_extension_directory()); }
    std::filesystem::path private_extension_directory() const { return p_path(p_private_extension_directory()); }
    std::filesystem::path resource_directory() const { return p_path(p_resource_directory()); }
    interfaces::certificate_store* certificate_store() const;
    void push_log_record(log_severity_level level, utility::string_view text) const;

    io_data_type lookup_data_type(const plc_identifier& identifier, io_error& error);
    io_structure_type lookup_structure_type(const io_data_type& type, io_error& error);
    // The structure is moved into the call; the argument is left empty.
    io_data_type register_structure_type(const plc_identifier& identifier, io_structure_type structure,
                                         io_error& error);
    void replace_structure_type(const io_data_type& type, io_structure_type structure, io_error& error);
    void unregister_structure_type(const io_data_type& type, io_error& error);
    void clear_structure_types();

private:
    static std::filesystem::path p_path(const utility::string& text) {
        return std::filesystem::path{std::string{text.c_str(), text.size()}};
    }

    utility::string p_backend_data_directory() const;
    utility::string p_project_directory() const;
    utility::string p_shared_extension_directory() const;
    utility::string p_private_extension_directory() const;
    utility::string p_resource_directory() const;

    interfaces::backend_context* p_context;
};

}  // namespace lumo::iosdk::v2
