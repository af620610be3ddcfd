// The "cert" error category.

#include <cstdint>
#include <string_view>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>

namespace lumo::iosdk::v2::cert {

namespace {

constexpr std::string_view p_messages[] = {
    "no error",          "not found",         "already exists",    "entity too large",
    "not a certificate", "not a private key", "fingerprint error", "underlying error",
};

constexpr std::string_view p_unknown = "(unknown error)";

}  // namespace

certificate_io_error_category_type::~certificate_io_error_category_type() = default;

const char* certificate_io_error_category_type::name() const noexcept { return "cert"; }

utility::string certificate_io_error_category_type::message(std::int32_t code) const noexcept {
    // Compared as unsigned, so negative codes fall outside the table.
    const auto index = static_cast<std::uint32_t>(code);
    const std::string_view text = index < std::size(p_messages) ? p_messages[index] : p_unknown;
    try {
        return utility::string(text);
    } catch (...) {
        return utility::string();
    }
}

const certificate_io_error_category_type& certificate_io_error_category() noexcept {
    static const certificate_io_error_category_type category;
    return category;
}

io_error make_io_error(errc code) noexcept {
    return io_error(static_cast<std::int32_t>(code), certificate_io_error_category());
}

}  // namespace lumo::iosdk::v2::cert
