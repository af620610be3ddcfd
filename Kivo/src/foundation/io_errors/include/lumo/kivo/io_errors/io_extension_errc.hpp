#pragma once

// Error codes of the host side of I/O extensions ("lumo:kivo:io_extension"), and the SDK adapter that turns
// any std::error_category into an io_error_category, so that a server enumeration travels in an io_error,
// the only error type that crosses the boundary between the server and a plug-in library.

#include <cstdint>
#include <string>
#include <system_error>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

enum class io_extension_errc : int {
    no_error = 0,
    io_failure = 1,
    operation_not_supported = 2,
    incomplete_entrypoint = 3,
    incomplete_subscription = 4,
    api_version_outdated = 5,
    api_version_too_new = 6,
    missing_parameter = 7,
    too_many_parameters = 8,
    initialization_error = 9,
    no_info = 10,
    loader_error = 11,
    not_initialized = 12,
    already_connected = 13,
    already_exists = 14,
};

class io_extension_error_category_type final : public utils::table_error_category {
public:
    io_extension_error_category_type() noexcept;
};

const std::error_category& io_extension_error_category() noexcept;
std::error_code make_error_code(io_extension_errc e) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::io_extension_errc> : std::true_type {};

namespace lumo::iosdk::v2::detail {

// The SDK category of a std::error_category: same name, same messages, the texts in SDK strings that a
// plug-in library can free.
class io_error_std_category final : public io_error_category {
public:
    explicit constexpr io_error_std_category(const std::error_category& wrapped) noexcept : wrapped_(&wrapped) {}

    const char* name() const noexcept override { return wrapped_->name(); }
    // An empty string when the text cannot be made (out of memory): the operation has no error path.
    utility::string message(std::int32_t code) const noexcept override;

    const std::error_category& wrapped() const noexcept { return *wrapped_; }

private:
    const std::error_category* wrapped_;
};

}  // namespace lumo::iosdk::v2::detail

namespace lumo::kivo {

// The program's adapter instance for io_extension_errc, and an io_error of such a value (no diagnostics).
const iosdk::v2::io_error_category& io_extension_io_error_category() noexcept;
iosdk::v2::io_error make_io_error(io_extension_errc e) noexcept;

}  // namespace lumo::kivo
