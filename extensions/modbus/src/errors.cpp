#include <lumo/modbus/errors.hpp>

#include <fmt/format.h>

namespace lumo::modbus {

const char* modbus_error_category_impl::name() const noexcept { return "lumo.modbus"; }

std::string modbus_error_category_impl::message(int code) const {
    switch (code & 0xFF) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data access";
        case 3:
            return "illegal data value";
        case 4:
            return "slave device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "slave device busy";
        case 7:
            return "negative acknowledge";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path not available";
        case 11:
            return "target device failed to respond";
        case 255:
            return "extended exception";
        default:
            return fmt::format("unknown exception code: 0x{:02x}", static_cast<unsigned>(code));
    }
}

const std::error_category& modbus_error_category() noexcept {
    static const modbus_error_category_impl category;
    return category;
}

// std::system_error composes "what: message"; the device's exception shows only the code's text.
modbus_exception::modbus_exception(int code)
    : std::system_error(std::error_code(code, modbus_error_category())), text_(modbus_error_category().message(code)) {}

const char* io_source_error_category_::name() const noexcept { return "lumo.modbus"; }

iosdk::v2::utility::string io_source_error_category_::message(std::int32_t code) const noexcept {
    const char* text = "";
    switch (code) {
        case 0:
            text = "success";
            break;
        case 1:
            text = "configuration invalid";
            break;
        case 2:
            text = "invalid unit identifier";
            break;
        case 3:
            text = "invalid address";
            break;
        case 4:
            text = "not connected";
            break;
        case 5:
            text = "already connecting";
            break;
        case 6:
            text = "read error";
            break;
        case 7:
            text = "write error";
            break;
        case 8:
            text = "read only";
            break;
        default:
            break;
    }
    try {
        return iosdk::v2::utility::string{text};
    } catch (...) {
        return {};
    }
}

const iosdk::v2::io_error_category& io_source_error_category() noexcept {
    static const io_source_error_category_ category;
    return category;
}

iosdk::v2::io_error make_io_source_error(io_source_errc code) noexcept {
    return iosdk::v2::io_error{static_cast<std::int32_t>(code), io_source_error_category()};
}

std::string describe(const iosdk::v2::io_error& error) {
    return fmt::format("{}:{}:{}", error.category().name(), error.code(), error.message().view());
}

std::string describe(const std::error_code& error) {
    return fmt::format("{}:{}:{}", error.category().name(), error.value(), error.message());
}

}  // namespace lumo::modbus
