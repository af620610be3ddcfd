#pragma once

// The few derived views and changes of the system configuration that the command line and the application
// object share; plain members are read and set directly.

#include <lumo/kivo/http/rate_limits.hpp>
#include <lumo/kivo/server_config/http_config.hpp>
#include <lumo/kivo/server_config/system_config.hpp>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::kivo {

using all_rate_limits = lumo::web::server::all_rate_limits;

// HTTP content settings as read from "httpd.json".
using http_config_record = http_config;
// Parses the stream into `record` over what it holds; throws on invalid JSON or a record mismatch.
void read_http_config(http_config_record& record, std::istream& in);

// Turns on the features of the Zentra edition: the listener on 0.0.0.0:10123 is enabled without TLS,
// or appended when there is none.
void enable_zentra_features(system_config& c);

// Reading.
std::filesystem::path config_origin(const system_config& c);

struct log_settings {
    int std_level = 2;
    int file_level = 2;
    std::optional<std::filesystem::path> file;  // "%configpath%" resolved
    std::optional<std::uint64_t> rotate_size;
};
log_settings current_log_settings(const system_config& c);

std::shared_ptr<const all_rate_limits> make_rate_limits(const system_config& c);

}  // namespace lumo::kivo
