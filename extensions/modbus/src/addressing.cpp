#include <lumo/modbus/addressing.hpp>

#include <optional>
#include <string_view>

#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {
namespace {

register_address invalid() { return {}; }

std::optional<register_type> type_digit(char c) {
    switch (c) {
        case '0':
            return register_type::coil;
        case '1':
            return register_type::discrete_input;
        case '3':
            return register_type::input_register;
        case '4':
            return register_type::holding_register;
        default:
            return std::nullopt;
    }
}

register_address five_digit(std::uint64_t n) {
    if (n <= 9999) return {register_type::coil, static_cast<std::uint16_t>(n)};
    if (n >= 10000 && n <= 19999) return {register_type::discrete_input, static_cast<std::uint16_t>(n - 10000)};
    if (n >= 30000 && n <= 39999) return {register_type::input_register, static_cast<std::uint16_t>(n - 30000)};
    if (n >= 40000 && n <= 49999) return {register_type::holding_register, static_cast<std::uint16_t>(n - 40000)};
    return invalid();
}

register_address six_digit(std::uint64_t n) {
    if (n <= 65535) return {register_type::coil, static_cast<std::uint16_t>(n)};
    if (n >= 100000 && n <= 165535) return {register_type::discrete_input, static_cast<std::uint16_t>(n - 100000)};
    if (n >= 300000 && n <= 365535) return {register_type::input_register, static_cast<std::uint16_t>(n - 300000)};
    if (n >= 400000 && n <= 465535) return {register_type::holding_register, static_cast<std::uint16_t>(n - 400000)};
    return invalid();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At least one digit; the value must fit in 16 bits, leading zeros allowed.
std::optional<std::uint16_t> parse_hex(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = hex_value(c);
        if (d < 0 || value >= 4096) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return static_cast<std::uint16_t>(value);
}

bool all_decimal(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

register_address with_type(char digit, std::optional<std::uint16_t> offset) {
    const auto type = type_digit(digit);
    if (!type || !offset) return invalid();
    return {*type, *offset};
}

}  // namespace

register_address parse_register_identifier(const iosdk::v2::plc_identifier::part& node) noexcept {
    if (node.is_number()) {
        const std::uint64_t n = node.number_value();
        return n < 100000 ? five_digit(n) : six_digit(n);
    }
    if (!node.is_text()) return invalid();
    const std::string_view text = node.text_value().view();
    if (text.size() < 2) return invalid();
    if (text.starts_with("0x")) {
        if (text.size() < 4) return invalid();
        return with_type(text[2], parse_hex(text.substr(3)));
    }
    if (text.back() == 'h') return with_type(text[0], parse_hex(text.substr(1, text.size() - 2)));
    if (text.size() <= 4) {
        const std::string_view digits = text.substr(1);
        if (!all_decimal(digits)) return invalid();
        std::uint16_t value = 0;
        for (char c : digits) value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
        return with_type(text[0], value);
    }
    if (text.size() <= 6 && all_decimal(text)) {
        std::uint64_t n = 0;
        for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        return text.size() == 5 ? five_digit(n) : six_digit(n);
    }
    return invalid();
}

modbus_address resolve_address(const iosdk::v2::plc_identifier& identifier, std::uint16_t start_address,
                               iosdk::v2::io_error& error) noexcept {
    const auto& ns = identifier.ns();
    if (!ns.is_number() || ns.number_value() > 255) {
        error = make_io_source_error(io_source_errc::invalid_unit_identifier);
        return {};
    }
    const register_address reg = parse_register_identifier(identifier.node());
    if (reg.type == register_type::invalid || reg.offset < start_address) {
        error = make_io_source_error(io_source_errc::invalid_address);
        return {};
    }
    error = iosdk::v2::io_error{};
    return {static_cast<std::uint8_t>(ns.number_value()), reg.type,
            static_cast<std::uint16_t>(reg.offset - start_address)};
}

modbus_address resolve_address(const iosdk::v2::plc_identifier& identifier, std::uint16_t start_address) noexcept {
    iosdk::v2::io_error ignored;
    return resolve_address(identifier, start_address, ignored);
}

}  // namespace lumo::modbus
