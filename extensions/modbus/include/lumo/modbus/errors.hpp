#pragma once

// The errors of the Modbus plug-ins: exceptions of the client, the Modbus exception codes as a standard error
// category, and the codes the source reports to the server as io_error values.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include <lumo/iosdk/v2/io_error.hpp>

namespace lumo::modbus {

class modbus_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class modbus_protocol_error : public modbus_error {
public:
    using modbus_error::modbus_error;
};

class modbus_protocol_error_insufficient_data : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_protocol_error_field_corrupted : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_protocol_error_invalid_payload_size : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_protocol_error_unknown_transaction : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_protocol_error_function_code_mismatch : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_protocol_error_request_too_large : public modbus_protocol_error {
public:
    using modbus_protocol_error::modbus_protocol_error;
};

class modbus_error_too_many_values : public modbus_error {
public:
    using modbus_error::modbus_error;
};

class modbus_error_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

const std::error_category& modbus_error_category() noexcept;

// An exception response of the device: its code in the "lumo.modbus" category; what() is the code's text.
class modbus_exception : public std::system_error {
public:
    explicit modbus_exception(int code);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

enum class io_source_errc : std::int32_t {
    success = 0,
    configuration_invalid = 1,
    invalid_unit_identifier = 2,
    invalid_address = 3,
    not_connected = 4,
    already_connecting = 5,
    read_error = 6,
    write_error = 7,
    read_only = 8,
};

class io_source_error_category_ : public iosdk::v2::io_error_category {
public:
    const char* name() const noexcept override;
    iosdk::v2::utility::string message(std::int32_t code) const noexcept override;
};

const iosdk::v2::io_error_category& io_source_error_category() noexcept;
iosdk::v2::io_error make_io_source_error(io_source_errc code) noexcept;

// "category:code:message", the detail printed after "  error_code(): ".
std::string describe(const iosdk::v2::io_error& error);
std::string describe(const std::error_code& error);

}  // namespace lumo::modbus
