#include <lumo/kivo/api/generic_error.hpp>

#include <string_view>

namespace lumo::kivo::api {

namespace {

constexpr utils::error_text messages[] = {
    {generic_errc::no_error, "no error"},
    {generic_errc::exception, "exception"},
    {generic_errc::parser_error, "parser error"},
    {generic_errc::not_found, "not found"},
    {generic_errc::access_denied, "access denied"},
    {generic_errc::not_callable, "not callable"},
    {generic_errc::invalid_argument, "invalid argument"},
    {generic_errc::session_required, "session required"},
    {generic_errc::invalid_session, "invalid session"},
    {generic_errc::canceled, "canceled"},
    {generic_errc::client_gone, "client gone"},
    {generic_errc::project_gone, "project gone"},
    {generic_errc::busy, "busy"},
    {generic_errc::missing_parameter, "missing parameter"},
    {generic_errc::invalid_parameter_type, "invalid parameter type"},
    {generic_errc::parameter_mutually_exclusive, "parameter mutually exclusive"},
    {generic_errc::limit_required, "limit required"},
    {generic_errc::project_not_loaded, "project not loaded"},
    {generic_errc::system_context_required, "system context required"},
    {generic_errc::internal_serialization_error, "internal serialization error"},
    {generic_errc::command_unavailable, "command unavailable"},
    {generic_errc::session_refresh_required, "session refresh required"},
};

constexpr const char* category_name = "lumo:kivo:api:generic";

}  // namespace

const char* generic_error_message(int value) noexcept { return utils::find_error_text(messages, value); }

generic_error_category_type::generic_error_category_type() noexcept
    : utils::table_error_category(category_name, messages) {}

const std::error_category& generic_error_category() noexcept {
    static const generic_error_category_type category;
    return category;
}

std::error_code make_error_code(generic_errc e) noexcept { return {static_cast<int>(e), generic_error_category()}; }

const char* generic_io_error_category_type::name() const noexcept { return category_name; }

iosdk::v2::utility::string generic_io_error_category_type::message(std::int32_t code) const noexcept {
    return iosdk::v2::utility::string(std::string_view(generic_error_message(code)));
}

const iosdk::v2::io_error_category& generic_io_error_category() noexcept {
    static const generic_io_error_category_type category;
    return category;
}

}  // namespace lumo::kivo::api
