#pragma once

// A listener as the listener commands and the web server see it: its settings, its id and whether it runs.

#include <lumo/utils/serialization/json.hpp>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumo::kivo {

struct listener_properties {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    bool use_tls = false;
    std::optional<std::filesystem::path> tls_certificate_path;
    std::optional<std::filesystem::path> tls_private_key_path;
    std::optional<std::string> tls_cipher_list;
    std::optional<std::string> tls_ciphersuites;
    bool optional = false;
    bool enabled = true;

    friend bool operator==(const listener_properties&, const listener_properties&) = default;
};

struct listener_info : listener_properties {
    std::int64_t listener_id = 0;
    bool active = false;

    friend bool operator==(const listener_info&, const listener_info&) = default;
};

// The nine settings under their first JSON names (absent values as null); `to_json` of an info adds
// "listener_id" and "active".
void write_properties(lumo::json& object, const listener_properties& properties);
lumo::json to_json(const listener_info& info);
// Reads either JSON name of every member; address and port are required. Throws std::invalid_argument.
listener_properties read_listener_properties(const lumo::json& object);

}  // namespace lumo::kivo
