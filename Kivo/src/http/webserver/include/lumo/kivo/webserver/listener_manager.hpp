#pragma once

// The configured listeners of the system configuration: read, add, change and delete them (each change
// audited and saved), and start or stop them in the web server. A listener runs while the web server has a
// listener on its address and port; the run state itself is never stored.

#include <lumo/kivo/certificates/store.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/kivo/webserver/listener_info.hpp>
#include <lumo/kivo/webserver/webserver.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

enum class listener_errc : int { not_found = 1, in_use = 2, not_active = 3, already_exists = 4 };

// "lumo:kivo:listener"
const std::error_category& listener_error_category() noexcept;
std::error_code make_error_code(listener_errc value) noexcept;

// The changes of one `modify`: absent members stay; for the four TLS texts an inner empty optional clears
// the setting.
struct listener_changes {
    std::optional<boost::asio::ip::address> address;
    std::optional<std::uint16_t> port;
    std::optional<bool> use_tls;
    std::optional<bool> optional;
    std::optional<bool> enabled;
    std::optional<std::optional<std::string>> tls_certificate_path;
    std::optional<std::optional<std::string>> tls_private_key_path;
    std::optional<std::optional<std::string>> tls_cipher_list;
    std::optional<std::optional<std::string>> tls_ciphersuites;
};

// The JSON form of a configured listener, as the configuration file and the audit records hold it.
lumo::json listener_to_json(const system_config::listener_t& listener);

class listener_manager {
public:
    using caller = lumo::kivo::records::caller_identity;

    // Everything the manager works on: the system configuration with the mutex every reader and writer of
    // it takes, the web server, the certificate store and the sink of its audit records.
    listener_manager(std::shared_ptr<spdlog::logger> logger, system_config& config, std::mutex& config_mutex,
                     webserver& server, lumo::iosdk::v2::cert::store& certificates,
                     std::shared_ptr<lumo::kivo::records::record_sink> audit,
                     std::shared_ptr<const all_rate_limits> rate_limits);

    listener_info get(std::int64_t id, std::error_code& ec) const;
    std::vector<listener_info> list() const;
    std::int64_t add(const listener_properties& properties, const caller* client, std::error_code& ec);
    void modify(std::int64_t id, const listener_changes& changes, const caller* client, std::error_code& ec);
    void remove(std::int64_t id, const caller* client, std::error_code& ec);
    void activate(std::int64_t id, const caller* client, std::error_code& ec);
    void activate(listener_info info, std::shared_ptr<const all_rate_limits> limits, const caller* client,
                  std::error_code& ec);
    void deactivate(std::int64_t id, const caller* client, std::error_code& ec);
    void deactivate(const listener_info& info, const caller* client, std::error_code& ec);

private:
    listener_info info_of(const system_config::listener_t& l) const;
    // Writes "kivo.json"; a failed write is the operation's error (the change itself stays made).
    void save(std::error_code& ec);
    void audit(const char* sub_type, lumo::json data, const caller* client);

    std::shared_ptr<spdlog::logger> logger_;
    system_config& config_;
    std::mutex& config_mutex_;
    webserver& server_;
    lumo::iosdk::v2::cert::store& certificates_;
    std::shared_ptr<lumo::kivo::records::record_sink> audit_;
    std::shared_ptr<const all_rate_limits> rate_limits_;
};

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::listener_errc> : std::true_type {};
