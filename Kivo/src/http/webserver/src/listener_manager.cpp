#include <lumo/kivo/http/log_format.hpp>
#include <lumo/kivo/webserver/listener_certificate.hpp>
#include <lumo/kivo/webserver/listener_manager.hpp>

#include <lumo/utils/error_category.hpp>

#include <spdlog/logger.h>

#include <algorithm>

namespace lumo::kivo {

namespace {

constexpr lumo::utils::error_text listener_texts[] = {
    {0, "no error"}, {1, "not found"}, {2, "in use"}, {3, "not active"}, {4, "already exists"}};
constinit const lumo::utils::table_error_category listener_category("lumo:kivo:listener", listener_texts);

template <class T>
lumo::json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::filesystem::path>)
        return value->string();
    else
        return *value;
}

bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
    // Family, bytes and (for IPv6) the scope id.
    return a == b;
}

}  // namespace

const std::error_category& listener_error_category() noexcept { return listener_category; }
std::error_code make_error_code(listener_errc value) noexcept { return {static_cast<int>(value), listener_category}; }

lumo::json listener_to_json(const system_config::listener_t& l) {
    lumo::json tls = lumo::json::object();
    tls["enabled"] = l.tls.enabled;
    tls["certificate_path"] = optional_json(l.tls.certificate_path);
    tls["private_key_path"] = optional_json(l.tls.private_key_path);
    tls["cipher_list"] = optional_json(l.tls.cipher_list);
    tls["ciphersuites"] = optional_json(l.tls.ciphersuites);
    lumo::json o = lumo::json::object();
    o["id"] = l.id;
    o["address"] = l.address.to_string();
    o["port"] = l.port;
    o["optional"] = l.optional;
    o["enabled"] = l.enabled;
    o["tls"] = std::move(tls);
    return o;
}

listener_manager::listener_manager(std::shared_ptr<spdlog::logger> logger, system_config& config,
                                   std::mutex& config_mutex, webserver& server,
                                   lumo::iosdk::v2::cert::store& certificates,
                                   std::shared_ptr<lumo::kivo::records::record_sink> audit,
                                   std::shared_ptr<const all_rate_limits> rate_limits)
    : logger_(std::move(logger)),
      config_(config),
      config_mutex_(config_mutex),
      server_(server),
      certificates_(certificates),
      audit_(std::move(audit)),
      rate_limits_(std::move(rate_limits)) {}

listener_info listener_manager::info_of(const system_config::listener_t& l) const {
    listener_info info;
    info.address = l.address;
    info.port = l.port;
    info.use_tls = l.tls.enabled;
    info.tls_certificate_path = l.tls.certificate_path;
    info.tls_private_key_path = l.tls.private_key_path;
    info.tls_cipher_list = l.tls.cipher_list;
    info.tls_ciphersuites = l.tls.ciphersuites;
    info.optional = l.optional;
    info.enabled = l.enabled;
    info.listener_id = l.id;
    info.active = server_.has_listener(l.address, l.port);
    return info;
}

void listener_manager::save(std::error_code& ec) {
    ec.clear();
    try {
        if (!config_.config_file.empty()) save_system_config(config_, config_.config_file);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
}

void listener_manager::audit(const char* sub_type, lumo::json data, const caller* client) {
    lumo::kivo::records::create_log_record(audit_, lumo::kivo::records::severity::info, "kivo", sub_type, client,
                                           std::move(data));
}

listener_info listener_manager::get(std::int64_t id, std::error_code& ec) const {
    std::lock_guard lock(config_mutex_);
    for (const auto& l : config_.listeners) {
        if (l.id != id) continue;
        ec.clear();
        return info_of(l);
    }
    ec = listener_errc::not_found;
    return {};
}

std::vector<listener_info> listener_manager::list() const {
    std::lock_guard lock(config_mutex_);
    std::vector<listener_info> result;
    result.reserve(config_.listeners.size());
    for (const auto& l : config_.listeners) result.push_back(info_of(l));
    return result;
}

std::int64_t listener_manager::add(const listener_properties& p, const caller* client, std::error_code& ec) {
    std::lock_guard lock(config_mutex_);
    for (const auto& l : config_.listeners) {
        if (same_address(l.address, p.address) && l.port == p.port) {
            ec = listener_errc::already_exists;
            return 0;
        }
    }
    std::int64_t id = 0;
    for (const auto& l : config_.listeners) id = std::max(id, l.id);
    id = id > 0 ? id + 1 : 1;
    system_config::listener_t l;
    l.id = id;
    l.address = p.address;
    l.port = p.port;
    l.optional = p.optional;
    l.enabled = p.enabled;
    l.tls.enabled = p.use_tls;
    l.tls.certificate_path = p.tls_certificate_path;
    l.tls.private_key_path = p.tls_private_key_path;
    l.tls.cipher_list = p.tls_cipher_list;
    l.tls.ciphersuites = p.tls_ciphersuites;
    config_.listeners.push_back(l);
    lumo::json data = lumo::json::object();
    data["version"] = 0;
    data["created_object"] = listener_to_json(l);
    audit("listenerAdd", std::move(data), client);
    save(ec);
    return id;
}

void listener_manager::modify(std::int64_t id, const listener_changes& c, const caller* client, std::error_code& ec) {
    std::lock_guard lock(config_mutex_);
    auto it =
        std::find_if(config_.listeners.begin(), config_.listeners.end(), [id](const auto& l) { return l.id == id; });
    if (it == config_.listeners.end()) {
        ec = listener_errc::not_found;
        return;
    }
    if (server_.has_listener(it->address, it->port)) {
        ec = listener_errc::in_use;
        return;
    }
    const auto new_address = c.address.value_or(it->address);
    const auto new_port = c.port.value_or(it->port);
    // Two configured listeners on one address and port could never both run.
    for (const auto& other : config_.listeners) {
        if (other.id != id && same_address(other.address, new_address) && other.port == new_port) {
            ec = listener_errc::already_exists;
            return;
        }
    }
    const system_config::listener_t before = *it;
    it->address = new_address;
    it->port = new_port;
    if (c.use_tls) it->tls.enabled = *c.use_tls;
    if (c.optional) it->optional = *c.optional;
    if (c.enabled) it->enabled = *c.enabled;
    auto as_path = [](const std::optional<std::string>& v) -> std::optional<std::filesystem::path> {
        if (!v) return std::nullopt;
        return std::filesystem::path(*v);
    };
    if (c.tls_certificate_path) it->tls.certificate_path = as_path(*c.tls_certificate_path);
    if (c.tls_private_key_path) it->tls.private_key_path = as_path(*c.tls_private_key_path);
    if (c.tls_cipher_list) it->tls.cipher_list = *c.tls_cipher_list;
    if (c.tls_ciphersuites) it->tls.ciphersuites = *c.tls_ciphersuites;
    lumo::json data = lumo::json::object();
    data["version"] = 0;
    data["old_object"] = listener_to_json(before);
    data["new_object"] = listener_to_json(*it);
    audit("listenerModify", std::move(data), client);
    save(ec);
}

void listener_manager::remove(std::int64_t id, const caller* client, std::error_code& ec) {
    const listener_info info = get(id, ec);
    if (ec) return;
    if (info.active) {
        ec = listener_errc::in_use;
        return;
    }
    std::lock_guard lock(config_mutex_);
    auto it =
        std::find_if(config_.listeners.begin(), config_.listeners.end(), [id](const auto& l) { return l.id == id; });
    if (it == config_.listeners.end()) {
        ec = listener_errc::not_found;
        return;
    }
    if (server_.has_listener(it->address, it->port)) {
        ec = listener_errc::in_use;
        return;
    }
    const system_config::listener_t removed = *it;
    config_.listeners.erase(it);
    lumo::json data = lumo::json::object();
    data["version"] = 0;
    data["deleted_objects"] = lumo::json::array({listener_to_json(removed)});
    audit("listenerDelete", std::move(data), client);
    save(ec);
}

void listener_manager::activate(std::int64_t id, const caller* client, std::error_code& ec) {
    const listener_info info = get(id, ec);
    if (ec) return;
    activate(info, rate_limits_, client, ec);
}

void listener_manager::activate(listener_info info, std::shared_ptr<const all_rate_limits> limits, const caller* client,
                                std::error_code& ec) {
    if (server_.has_listener(info.address, info.port)) {
        ec = listener_errc::in_use;
        return;
    }
    if (info.use_tls) choose_listener_certificate(info, certificates_, *logger_);
    try {
        server_.add_listener(info, std::move(limits));
    } catch (const boost::system::system_error& e) {
        ec = std::error_code(e.code());
        return;
    } catch (const std::system_error& e) {
        ec = e.code();
        return;
    }
    lumo::json data = lumo::json::object();
    data["version"] = 0;
    write_properties(data, info);
    audit("listenerActivate", std::move(data), client);
    ec.clear();
}

void listener_manager::deactivate(std::int64_t id, const caller* client, std::error_code& ec) {
    const listener_info info = get(id, ec);
    if (ec) return;
    deactivate(info, client, ec);
}

void listener_manager::deactivate(const listener_info& info, const caller* client, std::error_code& ec) {
    if (!server_.has_listener(info.address, info.port)) {
        ec = listener_errc::not_active;
        return;
    }
    server_.stop_listener(info.address, info.port);
    lumo::json data = lumo::json::object();
    data["version"] = 0;
    write_properties(data, info);
    audit("listenerDeactivate", std::move(data), client);
    ec.clear();
}

}  // namespace lumo::kivo
