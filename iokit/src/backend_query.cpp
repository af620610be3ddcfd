#include <lumo/iosdk/v2/backend_query.hpp>

#include <utility>

namespace lumo::iosdk::v2 {

// Each member is a plain call of the context's slot; the context never throws.

io_version backend_query::backend_version() const { return p_context->backend_version(); }

utility::string backend_query::p_backend_data_directory() const { return p_context->backend_data_directory(); }

utility::string backend_query::p_project_directory() const { return p_context->project_directory(); }

utility::string backend_query::p_shared_extension_directory() const { return p_context->shared_extension_directory(); }

utility::string backend_query::p_private_extension_directory() const {
    return p_context->private_extension_directory();
}

utility::string backend_query::p_resource_directory() const { return p_context->resource_directory(); }

interfaces::certificate_store* backend_query::certificate_store() const { return p_context->certificate_store(); }

void backend_query::push_log_record(log_severity_level level, utility::string_view text) const {
    p_context->push_log_record(level, text);
}

io_data_type backend_query::lookup_data_type(const plc_identifier& identifier, io_error& error) {
    return p_context->lookup_data_type(identifier, error);
}

io_structure_type backend_query::lookup_structure_type(const io_data_type& type, io_error& error) {
    return p_context->lookup_structure_type(type, error);
}

io_data_type backend_query::register_structure_type(const plc_identifier& identifier, io_structure_type structure,
                                                    io_error& error) {
    return p_context->register_structure_type(identifier, std::move(structure), error);
}

void backend_query::replace_structure_type(const io_data_type& type, io_structure_type structure, io_error& error) {
    p_context->replace_structure_type(type, std::move(structure), error);
}

void backend_query::unregister_structure_type(const io_data_type& type, io_error& error) {
    p_context->unregister_structure_type(type, error);
}

void backend_query::clear_structure_types() { p_context->clear_structure_types(); }

}  // namespace lumo::iosdk::v2
