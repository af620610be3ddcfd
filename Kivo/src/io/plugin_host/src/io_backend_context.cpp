#include <lumo/kivo/plugin_host/io_backend_context.hpp>

#include <exception>

#include <spdlog/logger.h>

#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/logging/plugin_severity.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
namespace {

constexpr const char* function_prefix = "virtual lumo::kivo::io_backend_context::";

sdk::io_error placeholder_error() { return sdk::make_io_error(sdk::io_errc::todo); }

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    if (name.find_first_not_of('.') == std::string_view::npos)
        return std::string(std::max<std::size_t>(name.size(), 1), '_');
    return utils::replace_reserved_file_name_characters(std::string(name));
}

io_backend_context::io_backend_context(std::string library_name, std::string instance_name,
                                       std::unique_ptr<structure_type_scope> scope,
                                       std::shared_ptr<const backend_paths> paths,
                                       std::shared_ptr<spdlog::logger> logger)
    : library_name_(std::move(library_name)),
      instance_name_(std::move(instance_name)),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      scope_(std::move(scope)) {}

io_backend_context::~io_backend_context() {
    // The view goes first, then the structure types of this instance leave the registry.
    store_view_.reset();
    scope_.reset();
}

void io_backend_context::set_certificate_scope(std::unique_ptr<sdk::interfaces::certificate_store> view,
                                               const sdk::guid& instance_storage_guid,
                                               const sdk::guid& plugin_storage_guid) {
    store_view_ = std::move(view);
    instance_guid_ = instance_storage_guid;
    plugin_guid_ = plugin_storage_guid;
}

void io_backend_context::report_exception(const char* name) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            logger_->error("Unexpected exception caught.\n  function(): {}{}\n  what(): {}", function_prefix, name,
                           e.what());
        } catch (...) {
            logger_->error("Unexpected exception caught.\n  function(): {}{}", function_prefix, name);
        }
    } catch (...) {
        // Nothing more can be told; the plug-in still gets its empty result.
    }
}

template <class F>
sdk::utility::string io_backend_context::directory_slot(const char* name, F&& make_path) noexcept {
    try {
        const std::filesystem::path path = make_path();
        if (path.empty()) return {};
        const std::string text = path.lexically_normal().generic_string();
        return sdk::utility::string(std::string_view(text));
    } catch (...) {
        report_exception(name);
        return {};
    }
}

sdk::io_version io_backend_context::backend_version() { return paths_->server_version; }

sdk::utility::string io_backend_context::backend_data_directory() {
    return directory_slot("backend_data_directory", [&] { return paths_->configuration_directory; });
}

sdk::utility::string io_backend_context::project_directory() {
    return directory_slot("project_directory", [&] {
        return paths_->project_data_directory ? paths_->projects_directory : std::filesystem::path{};
    });
}

sdk::utility::string io_backend_context::shared_extension_directory() {
    return directory_slot("shared_extension_directory", [&] {
        return paths_->configuration_directory / "io-shared" / sanitize_file_name(library_name_);
    });
}

sdk::utility::string io_backend_context::private_extension_directory() {
    return directory_slot("private_extension_directory", [&] {
        if (instance_name_.empty()) return std::filesystem::path{};
        if (paths_->project_data_directory)
            return *paths_->project_data_directory / "io-extensions" / sanitize_file_name(instance_name_);
        return paths_->configuration_directory / "io-private" / sanitize_file_name(instance_name_);
    });
}

sdk::utility::string io_backend_context::resource_directory() {
    return directory_slot("resource_directory", [&] { return paths_->resource_directory; });
}

void io_backend_context::push_log_record(sdk::log_severity_level level, sdk::utility::string_view text) {
    try {
        logger_->log(utils::level_of_plugin_severity(static_cast<std::uint32_t>(level)),
                     std::string_view(text.data(), text.size()));
    } catch (...) {
        // A log record that cannot be written is lost; the plug-in must not see the failure.
    }
}

sdk::io_data_type io_backend_context::lookup_data_type(const sdk::plc_identifier& identifier, sdk::io_error& error) {
    try {
        std::error_code ec;
        auto type = scope_->lookup_data_type(identifier, ec);
        error = ec ? placeholder_error() : sdk::io_error{};
        return ec ? sdk::io_data_type{} : type;
    } catch (...) {
        report_exception("lookup_data_type");
        error = placeholder_error();
        return {};
    }
}

sdk::io_structure_type io_backend_context::lookup_structure_type(const sdk::io_data_type& type, sdk::io_error& error) {
    try {
        std::error_code ec;
        auto structure = scope_->registry().lookup_structure_type(type, ec);
        error = ec ? placeholder_error() : sdk::io_error{};
        return structure;
    } catch (...) {
        report_exception("lookup_structure_type");
        error = placeholder_error();
        return {};
    }
}

sdk::io_data_type io_backend_context::register_structure_type(const sdk::plc_identifier& identifier,
                                                              sdk::io_structure_type structure, sdk::io_error& error) {
    try {
        std::error_code ec;
        auto type = scope_->register_structure_type(identifier, std::move(structure), ec);
        error = ec ? placeholder_error() : sdk::io_error{};
        return ec ? sdk::io_data_type{} : type;
    } catch (...) {
        report_exception("register_structure_type");
        error = placeholder_error();
        return {};
    }
}

void io_backend_context::replace_structure_type(const sdk::io_data_type& type, sdk::io_structure_type structure,
                                                sdk::io_error& error) {
    try {
        const auto ec = scope_->registry().replace_structure_type(type, std::move(structure));
        error = ec ? placeholder_error() : sdk::io_error{};
    } catch (...) {
        report_exception("replace_structure_type");
        error = placeholder_error();
    }
}

void io_backend_context::unregister_structure_type(const sdk::io_data_type& type, sdk::io_error& error) {
    try {
        const auto ec = scope_->unregister_structure_type(type);
        error = ec ? placeholder_error() : sdk::io_error{};
    } catch (...) {
        report_exception("unregister_structure_type");
        error = placeholder_error();
    }
}

void io_backend_context::clear_structure_types() {
    try {
        scope_->clear_structure_types();
    } catch (...) {
        report_exception("clear_structure_types");
    }
}

}  // namespace lumo::kivo
