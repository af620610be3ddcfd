#include <lumo/kivo/authentication/auth_backend_context.hpp>

#include <exception>

#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;

std::filesystem::path to_long_path(const std::filesystem::path& path) { return path.lexically_normal(); }

std::string sanitize_file_name(std::string name) {
    return utils::replace_reserved_file_name_characters(std::move(name));
}

auth_backend_context::auth_backend_context(std::string library_file_name, std::string realm_name,
                                           std::shared_ptr<const realm_environment> environment,
                                           std::shared_ptr<spdlog::logger> logger)
    : library_file_name_(std::move(library_file_name)),
      realm_name_(std::move(realm_name)),
      environment_(std::move(environment)),
      logger_(std::move(logger)) {}

template <typename F>
v2::utility::string auth_backend_context::guarded(const char* function, F&& compute) noexcept {
    try {
        const std::string text = compute().string();
        return v2::utility::string(std::string_view(text));
    } catch (const std::exception& e) {
        try {
            if (logger_)
                logger_->error("Unexpected exception caught.\n  function(): {}\n  what(): {}", function, e.what());
        } catch (...) {}
    } catch (...) {
        try {
            if (logger_) logger_->error("Unexpected exception caught.\n  function(): {}", function);
        } catch (...) {}
    }
    return v2::utility::string();
}

v2::io_version auth_backend_context::backend_version() { return environment_->version; }

v2::utility::string auth_backend_context::backend_data_directory() {
    return guarded("virtual lumo::kivo::auth_backend_context::backend_data_directory",
                   [&] { return to_long_path(environment_->config_directory); });
}

v2::utility::string auth_backend_context::project_directory() {
    return guarded("virtual lumo::kivo::auth_backend_context::project_directory", [&] {
        return environment_->projects_directory ? *environment_->projects_directory : std::filesystem::path();
    });
}

v2::utility::string auth_backend_context::shared_extension_directory() {
    return guarded("virtual lumo::kivo::auth_backend_context::shared_extension_directory", [&] {
        return to_long_path(environment_->config_directory / "auth-shared" / sanitize_file_name(library_file_name_));
    });
}

std::filesystem::path auth_backend_context::private_directory() const {
    if (realm_name_.empty()) return {};
    const std::string safe = sanitize_file_name(realm_name_);
    if (safe == "." || safe == "..") return {};  // never a directory outside the realms' area
    if (environment_->project_data_directory) {
        return to_long_path(*environment_->project_data_directory / "auth-realms" / safe);
    }
    return to_long_path(environment_->config_directory / "auth-private" / safe);
}

v2::utility::string auth_backend_context::private_extension_directory() {
    return guarded("virtual lumo::kivo::auth_backend_context::private_extension_directory",
                   [&] { return private_directory(); });
}

v2::utility::string auth_backend_context::resource_directory() {
    return guarded("virtual lumo::kivo::auth_backend_context::resource_directory",
                   [&] { return to_long_path(environment_->resources_directory); });
}

void auth_backend_context::push_log_record(v2::log_severity_level level, v2::utility::string_view text) {
    if (!logger_) return;
    try {
        spdlog::level::level_enum l = spdlog::level::info;
        switch (static_cast<std::uint32_t>(level)) {
            case 0:
                l = spdlog::level::trace;
                break;
            case 1:
                l = spdlog::level::debug;
                break;
            case 2:
                l = spdlog::level::info;
                break;
            case 3:
            case 4:
                l = spdlog::level::warn;
                break;
            case 5:
                l = spdlog::level::err;
                break;
            case 6:
            case 7:
                l = spdlog::level::critical;
                break;
            default:
                break;
        }
        logger_->log(l, std::string_view(text));
    } catch (...) {}
}

namespace {
v2::io_error todo_error() { return v2::make_io_error(v2::io_errc::todo); }
}  // namespace

v2::io_data_type auth_backend_context::lookup_data_type(const v2::plc_identifier&, v2::io_error& error) {
    error = todo_error();
    return {};
}

v2::io_structure_type auth_backend_context::lookup_structure_type(const v2::io_data_type&, v2::io_error& error) {
    error = todo_error();
    return {};
}

v2::io_data_type auth_backend_context::register_structure_type(const v2::plc_identifier&, v2::io_structure_type,
                                                               v2::io_error& error) {
    error = todo_error();
    return {};
}

void auth_backend_context::replace_structure_type(const v2::io_data_type&, v2::io_structure_type, v2::io_error& error) {
    error = todo_error();
}

void auth_backend_context::unregister_structure_type(const v2::io_data_type&, v2::io_error& error) {
    error = todo_error();
}

}  // namespace lumo::kivo
