#include <lumo/kivo/app/config_access.hpp>

#include <iterator>

namespace lumo::kivo {

namespace {
spdlog::level::level_enum to_level(int level) {
  return static_cast<spdlog::level::level_enum>(level < 0 ? 0 : (level > 5 ? 5 : level));
}
}  // namespace

void read_http_config(http_config_record& record, std::istream& in) {
  const lumo::json parsed = lumo::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  read_http_config_document(parsed, record);
}

void set_config_file(system_config& c, const std::filesystem::path& file) { adopt_config_file(c, file); }
void set_update_projects(system_config& c, std::vector<std::string> names) { c.update_projects = std::move(names); }
void set_project_directory(system_config& c, const std::filesystem::path& dir) { c.paths.project_directory = dir; }
void append_autostart(system_config& c, const std::string& name) {
  system_config::autostart_entry_t entry;
  entry.name = name;
  c.autostart_projects.push_back(std::move(entry));
}
void set_autostart_enabled(system_config& c, bool enabled) { c.autostart_enabled = enabled; }
void set_vacuum_databases(system_config& c, bool vacuum) { c.project_settings.vacuum_databases = vacuum; }
void set_log_file(system_config& c, const std::filesystem::path& file) { c.log.file_path = file; }
void clear_log_file(system_config& c) { c.log.file_path.reset(); }
void set_std_severity(system_config& c, int level) { c.log.std_severity = to_level(level); }
void set_file_severity(system_config& c, int level) { c.log.file_severity = to_level(level); }
void set_limit_thread_pool(system_config& c, bool limit) { c.limit_thread_pool = limit; }
void set_reset_admin_password(system_config& c, bool reset) { c.reset_admin_password = reset; }
void set_upnp_discovery(system_config& c, bool enabled) { c.upnp_discovery = enabled; }
void set_thread_pool_concurrency(system_config& c, std::uint32_t threads) { c.thread_pool_concurrency = threads; }
void set_parallel_extension_connect(system_config& c, bool parallel) {
  c.project_settings.parallel_extension_connect = parallel;
}

void enable_zentra_features(system_config& c) {
  c.zentra_features = true;
  const auto any = boost::asio::ip::make_address_v4("0.0.0.0");
  for (auto& listener : c.listeners) {
    if (listener.address.is_v4() && listener.address.to_v4() == any && listener.port == 10123) {
      listener.enabled = true;
      listener.tls.enabled = false;
      return;
    }
  }
  system_config::listener_t listener;
  listener.id = 1;
  listener.address = any;
  listener.port = 10123;
  listener.optional = false;
  listener.enabled = true;
  listener.tls = {};
  listener.tls.enabled = false;
  c.listeners.push_back(std::move(listener));
}

std::filesystem::path config_origin(const system_config& c) {
  if (!c.paths.legacy_config_database.empty()) {
    std::filesystem::path resolved = c.resolve_path(c.paths.legacy_config_database);
    if (!resolved.empty()) return resolved;
  }
  return c.config_file;
}

std::int64_t session_refresh_timeout(const system_config& c) { return c.client_session_refresh_timeout.count(); }
std::optional<std::uint32_t> configured_concurrency(const system_config& c) { return c.thread_pool_concurrency; }
bool limit_thread_pool(const system_config& c) { return c.limit_thread_pool; }
std::filesystem::path resolved_project_directory(const system_config& c) {
  return c.resolve_path(c.paths.project_directory);
}
std::filesystem::path resolved_user_database(const system_config& c) {
  return c.resolve_path(c.paths.user_data_database);
}
bool upnp_discovery(const system_config& c) { return c.upnp_discovery; }
bool reset_admin_password_requested(const system_config& c) { return c.reset_admin_password; }
std::vector<std::string> projects_to_update(const system_config& c) { return c.update_projects; }

log_settings current_log_settings(const system_config& c) {
  log_settings s;
  s.std_level = static_cast<int>(c.log.std_severity);
  s.file_level = static_cast<int>(c.log.file_severity);
  if (c.log.file_path) s.file = c.resolve_path(*c.log.file_path);
  s.rotate_size = c.log.file_rotate_size;
  return s;
}

std::shared_ptr<const all_rate_limits> make_rate_limits(const system_config& c) {
  auto limits = std::make_shared<all_rate_limits>();
  limits->listener = c.rate_limits.listener;
  limits->http_requests = c.rate_limits.http_requests;
  limits->ws = c.rate_limits.ws;
  limits->ws_authenticated = c.rate_limits.ws_authenticated;
  return limits;
}

}  // namespace lumo::kivo
