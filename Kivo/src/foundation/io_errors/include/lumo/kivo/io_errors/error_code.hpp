#pragma once

// Outcome of the server's fallible operations (I/O server, I/O sources, API commands): nothing (success), one of the
// server's own std::error_code values, or an error a plug-in reported. A plug-in error keeps the plug-in library loaded
// for as long as it exists, because its category and diagnostics live in that library.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <lumo/iosdk/v2/io_error.hpp>

namespace lumo::kivo {

struct plugin_error {
    iosdk::v2::io_error error;
    // Keeps the plug-in module loaded; empty for plug-ins built into the server.
    std::shared_ptr<const void> library;
};

class error_code {
public:
    error_code() noexcept = default;
    error_code(std::error_code code) noexcept : state_(code) {}
    error_code(iosdk::v2::io_error error, std::shared_ptr<const void> library) noexcept
        : state_(plugin_error{std::move(error), std::move(library)}) {}
    // An SDK error whose category lives in the server itself (nothing to keep loaded).
    error_code(iosdk::v2::io_error error) noexcept : state_(plugin_error{std::move(error), {}}) {}

    bool is_none() const noexcept { return state_.index() == 0; }
    const std::error_code* std_error() const noexcept { return std::get_if<std::error_code>(&state_); }
    const plugin_error* plugin() const noexcept { return std::get_if<plugin_error>(&state_); }

    // A failure when it holds a std::error_code (whatever its value) or a plug-in error whose code is not 0.
    bool failed() const noexcept {
        if (std_error()) return true;
        if (const auto* p = plugin()) return p->error.code() != 0;
        return false;
    }
    // The outcome as API answers judge it: any alternative whose value is 0 counts as no error.
    bool is_error() const noexcept { return value() != 0; }
    explicit operator bool() const noexcept { return failed(); }

    // The numeric value (0 for none), the category's name and the message text of the value.
    std::int32_t value() const noexcept;
    std::string category_name() const;
    std::string message() const;

    void clear() noexcept { state_ = std::monostate{}; }

private:
    std::variant<std::monostate, std::error_code, plugin_error> state_;
};

}  // namespace lumo::kivo
