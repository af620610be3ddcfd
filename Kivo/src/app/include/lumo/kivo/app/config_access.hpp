#pragma once

// What the application reads and changes in the system configuration record, in one place: the
// command line and the application object work through these functions, so the record's layout
// stays the configuration module's business.

#include <lumo/kivo/server_config/http_config.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/web/server/rate_limits.hpp>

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

// Command-line overrides.
void set_config_file(system_config& c, const std::filesystem::path& file);
void set_update_projects(system_config& c, std::vector<std::string> names);
void set_project_directory(system_config& c, const std::filesystem::path& dir);
void append_autostart(system_config& c, const std::string& name);
void set_autostart_enabled(system_config& c, bool enabled);
void set_vacuum_databases(system_config& c, bool vacuum);
void set_log_file(system_config& c, const std::filesystem::path& file);
void clear_log_file(system_config& c);
void set_std_severity(system_config& c, int level);
void set_file_severity(system_config& c, int level);
void set_limit_thread_pool(system_config& c, bool limit);
void set_reset_admin_password(system_config& c, bool reset);
void set_upnp_discovery(system_config& c, bool enabled);
void set_thread_pool_concurrency(system_config& c, std::uint32_t threads);
void set_parallel_extension_connect(system_config& c, bool parallel);
// Turns on the features of the Zentra edition: the listener on 0.0.0.0:10123 is enabled without TLS,
// or appended when there is none.
void enable_zentra_features(system_config& c);

// Reading.
std::filesystem::path config_origin(const system_config& c);
std::int64_t session_refresh_timeout(const system_config& c);
std::optional<std::uint32_t> configured_concurrency(const system_config& c);
bool limit_thread_pool(const system_config& c);
std::filesystem::path resolved_project_directory(const system_config& c);
std::filesystem::path resolved_user_database(const system_config& c);
bool upnp_discovery(const system_config& c);
bool reset_admin_password_requested(const system_config& c);
std::vector<std::string> projects_to_update(const system_config& c);

struct log_settings {
  int std_level = 2;
  int file_level = 2;
  std::optional<std::filesystem::path> file;  // "%configpath%" resolved
  std::optional<std::uint64_t> rotate_size;
};
log_settings current_log_settings(const system_config& c);

std::shared_ptr<const all_rate_limits> make_rate_limits(const system_config& c);

}  // namespace lumo::kivo
