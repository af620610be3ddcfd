#pragma once

// Register identifiers: the node half names register type and number in the classic reference notations, the
// namespace half names the unit behind the gateway.

#include <compare>
#include <cstdint>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/results.hpp>

namespace lumo::modbus {

enum class register_type : std::uint8_t {
    coil = 0,
    discrete_input = 1,
    input_register = 3,
    holding_register = 4,
    invalid = 255,
};

struct register_address {
    register_type type = register_type::invalid;
    std::uint16_t offset = 0;
    friend bool operator==(const register_address&, const register_address&) = default;
};

struct modbus_address {
    std::uint8_t unit_id = 0;
    register_type type = register_type::invalid;
    std::uint16_t address = 0;
    friend bool operator==(const modbus_address&, const modbus_address&) = default;
    friend auto operator<=>(const modbus_address&, const modbus_address&) = default;
};

// Pure; an unusable node half gives type invalid and offset 0.
register_address parse_register_identifier(const iosdk::v2::plc_identifier::part& node) noexcept;

// Unit, type and wire address of an identifier for the given start-address base; type invalid on failure.
modbus_address resolve_address(const iosdk::v2::plc_identifier& identifier, std::uint16_t start_address) noexcept;
// The same, with the reason of a failure: invalid unit identifier or invalid address of the io_source category.
modbus_address resolve_address(const iosdk::v2::plc_identifier& identifier, std::uint16_t start_address,
                               iosdk::v2::io_error& error) noexcept;

}  // namespace lumo::modbus
