#include <lumo/kivo/api/generic_error.hpp>

#include <array>
#include <string_view>

namespace lumo::kivo::api {

namespace {

constexpr std::array<std::string_view, 22> messages{
    "no error",
    "exception",
    "parser error",
    "not found",
    "access denied",
    "not callable",
    "invalid argument",
    "session required",
    "invalid session",
    "canceled",
    "client gone",
    "project gone",
    "busy",
    "missing parameter",
    "invalid parameter type",
    "parameter mutually exclusive",
    "limit required",
    "project not loaded",
    "system context required",
    "internal serialization error",
    "command unavailable",
    "session refresh required",
};

constexpr const char* category_name = "lumo:kivo:api:generic";

} // namespace

const char* generic_error_message(int value) noexcept {
    if (value < 0 || static_cast<std::size_t>(value) >= messages.size()) return "(unknown error)";
    return messages[static_cast<std::size_t>(value)].data();
}

const char* generic_error_category_type::name() const noexcept { return category_name; }

std::string generic_error_category_type::message(int value) const { return generic_error_message(value); }

const std::error_category& generic_error_category() noexcept {
    static const generic_error_category_type category;
    return category;
}

std::error_code make_error_code(generic_errc e) noexcept {
    return {static_cast<int>(e), generic_error_category()};
}

const char* generic_io_error_category_type::name() const noexcept { return category_name; }

iosdk::v2::utility::string generic_io_error_category_type::message(std::int32_t code) const noexcept {
    return iosdk::v2::utility::string(std::string_view(generic_error_message(code)));
}

const iosdk::v2::io_error_category& generic_io_error_category() noexcept {
    static const generic_io_error_category_type category;
    return category;
}

} // namespace lumo::kivo::api
