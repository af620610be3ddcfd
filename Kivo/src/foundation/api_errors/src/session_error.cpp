#include <lumo/kivo/api_errors/session_error.hpp>

namespace lumo::kivo::api {

namespace {

constexpr utils::error_text messages[] = {
    {0, "no error"},
    {1, "unknown session id"},
};

}  // namespace

session_error_category_type::session_error_category_type() noexcept
    : utils::table_error_category("lumo:kivo:api:session", messages) {}

const std::error_category& session_error_category() noexcept {
    static const session_error_category_type category;
    return category;
}

std::error_code make_session_error_code() noexcept { return {1, session_error_category()}; }

}  // namespace lumo::kivo::api
