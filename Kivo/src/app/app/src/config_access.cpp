#include <lumo/kivo/app/config_access.hpp>

#include <iterator>

namespace lumo::kivo {

void read_http_config(http_config_record& record, std::istream& in) {
    const lumo::json parsed = lumo::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    read_http_config_document(parsed, record);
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
