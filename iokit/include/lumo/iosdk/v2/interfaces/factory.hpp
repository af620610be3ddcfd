#pragma once

// The body shared by every plug-in factory (CreateIoInstance2,
// CreateAuthRealmInstance2): refuse a null context, create the object with one
// reference, and turn an exception into a log record and an error, since no
// exception may cross into the host.

#include <exception>
#include <string>
#include <utility>

#include <lumo/iosdk/v2/interfaces/backend_context.hpp>

namespace lumo::iosdk::v2::interfaces {

template <typename Implementation, typename Interface, typename... Args>
void create_extension_instance(Interface** out, backend_context* context, io_error* error, Args&&... args) noexcept {
    if (out == nullptr) return;
    *out = nullptr;
    if (context == nullptr) {
        if (error != nullptr) *error = make_io_error(io_errc::invalid_backend_context);
        return;
    }
    const auto report = [&](const char* what) noexcept {
        try {
            std::string text = "Unexpected exception during initialization.\n";
            if (what != nullptr) {
                text += "  what(): ";
                text += what;
                text += '\n';
            }
            context->push_log_record(log_severity_level::error, utility::string_view{text.data(), text.size()});
        } catch (...) {
            // Out of memory for the log text: the error below still tells the host.
        }
        if (error != nullptr) *error = make_io_error(io_errc::unhandled_exception);
    };
    try {
        Interface* created = new Implementation(context, std::forward<Args>(args)...);
        *out = created;
        if (error != nullptr) *error = io_error{};
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report(nullptr);
    }
}

}  // namespace lumo::iosdk::v2::interfaces
