#pragma once

// IP addresses in configuration documents: a JSON string holding a numeric address, IPv6 tried first,
// then dotted IPv4. Host names are never resolved.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo::config {

// The address of a numeric text, or nothing.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

template <>
struct value_io<boost::asio::ip::address> {
    static read_status read(const lumo::json& j, boost::asio::ip::address& target, deserialization_context&);
    static void write(lumo::json& j, const boost::asio::ip::address& value);
};

}  // namespace lumo::kivo::config
