#include <lumo/kivo/io_errors/io_extension_errc.hpp>

#include <string_view>

namespace lumo::kivo {

namespace {

constexpr utils::error_text messages[] = {
    {io_extension_errc::no_error, "no error"},
    {io_extension_errc::io_failure, "I/O error"},
    {io_extension_errc::operation_not_supported, "operation not supported"},
    {io_extension_errc::incomplete_entrypoint, "incomplete I/O entrypoint"},
    {io_extension_errc::incomplete_subscription, "incomplete subscription implementation"},
    {io_extension_errc::api_version_outdated, "api version outdated"},
    {io_extension_errc::api_version_too_new, "api version too new"},
    {io_extension_errc::missing_parameter, "missing parameter"},
    {io_extension_errc::too_many_parameters, "too many parameters"},
    {io_extension_errc::initialization_error, "initialization error"},
    {io_extension_errc::no_info, "no info"},
    {io_extension_errc::loader_error, "loader error"},
    {io_extension_errc::not_initialized, "not initialized"},
    {io_extension_errc::already_connected, "already connected"},
    {io_extension_errc::already_exists, "already exists"},
};

}  // namespace

io_extension_error_category_type::io_extension_error_category_type() noexcept
    : utils::table_error_category("lumo:kivo:io_extension", messages) {}

const std::error_category& io_extension_error_category() noexcept {
    static const io_extension_error_category_type category;
    return category;
}

std::error_code make_error_code(io_extension_errc e) noexcept {
    return {static_cast<int>(e), io_extension_error_category()};
}

const iosdk::v2::io_error_category& io_extension_io_error_category() noexcept {
    static const iosdk::v2::detail::io_error_std_category category(io_extension_error_category());
    return category;
}

iosdk::v2::io_error make_io_error(io_extension_errc e) noexcept {
    return iosdk::v2::io_error(static_cast<std::int32_t>(e), io_extension_io_error_category());
}

}  // namespace lumo::kivo

namespace lumo::iosdk::v2::detail {

utility::string io_error_std_category::message(std::int32_t code) const noexcept {
    try {
        const std::string text = wrapped_->message(code);
        return utility::string(std::string_view(text));
    } catch (...) {
        return utility::string();
    }
}

}  // namespace lumo::iosdk::v2::detail
