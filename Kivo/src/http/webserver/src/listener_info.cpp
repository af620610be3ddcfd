#include <lumo/kivo/webserver/listener_info.hpp>

#include <stdexcept>

namespace lumo::kivo {

namespace {

template <class T>
lumo::json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::filesystem::path>)
        return value->string();
    else
        return *value;
}

const lumo::json* find(const lumo::json& object, const char* snake, const char* camel) {
    if (auto it = object.find(snake); it != object.end()) return &*it;
    if (camel)
        if (auto it = object.find(camel); it != object.end()) return &*it;
    return nullptr;
}

std::optional<std::string> optional_text(const lumo::json& object, const char* snake, const char* camel) {
    const auto* v = find(object, snake, camel);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw std::invalid_argument(std::string("invalid ") + snake);
    return v->get<std::string>();
}

bool flag(const lumo::json& object, const char* snake, const char* camel, bool fallback) {
    const auto* v = find(object, snake, camel);
    if (!v) return fallback;
    if (!v->is_boolean()) throw std::invalid_argument(std::string("invalid ") + snake);
    return v->get<bool>();
}

}  // namespace

void write_properties(lumo::json& o, const listener_properties& p) {
    o["address"] = p.address.to_string();
    o["port"] = p.port;
    o["use_tls"] = p.use_tls;
    o["tls_certificate_path"] = optional_json(p.tls_certificate_path);
    o["tls_private_key_path"] = optional_json(p.tls_private_key_path);
    o["tls_cipher_list"] = optional_json(p.tls_cipher_list);
    o["tls_ciphersuites"] = optional_json(p.tls_ciphersuites);
    o["optional"] = p.optional;
    o["enabled"] = p.enabled;
}

lumo::json to_json(const listener_info& info) {
    lumo::json o = lumo::json::object();
    write_properties(o, info);
    o["listener_id"] = info.listener_id;
    o["active"] = info.active;
    return o;
}

listener_properties read_listener_properties(const lumo::json& object) {
    if (!object.is_object()) throw std::invalid_argument("listener properties: not an object");
    listener_properties p;
    const auto* address = find(object, "address", nullptr);
    if (!address || !address->is_string()) throw std::invalid_argument("invalid address");
    boost::system::error_code ec;
    p.address = boost::asio::ip::make_address(address->get<std::string>(), ec);
    if (ec) throw std::invalid_argument("invalid address");
    const auto* port = find(object, "port", nullptr);
    if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
        throw std::invalid_argument("invalid port");
    p.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    const auto* tls = find(object, "use_tls", "useTls");
    if (!tls || !tls->is_boolean()) throw std::invalid_argument("invalid use_tls");
    p.use_tls = tls->get<bool>();
    if (auto v = optional_text(object, "tls_certificate_path", "tlsCertificatePath")) p.tls_certificate_path = *v;
    if (auto v = optional_text(object, "tls_private_key_path", "tlsPrivateKeyPath")) p.tls_private_key_path = *v;
    p.tls_cipher_list = optional_text(object, "tls_cipher_list", "tlsCipherList");
    p.tls_ciphersuites = optional_text(object, "tls_ciphersuites", "tlsCiphersuites");
    p.optional = flag(object, "optional", nullptr, false);
    p.enabled = flag(object, "enabled", nullptr, true);
    return p;
}

}  // namespace lumo::kivo
