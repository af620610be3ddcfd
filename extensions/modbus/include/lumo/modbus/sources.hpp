#pragma once

// The two transport sources: Modbus over TLS and Modbus over plain TCP. They declare their identity and
// configuration, turn a configuration into settings, and open connections for the shared source.

#include <mutex>
#include <optional>
#include <string>

#include <lumo/modbus/io_source_common.hpp>
#include <lumo/modbus/transport.hpp>

namespace lumo::modbus {

std::optional<certificate_verification_mode> parse_certificate_verification_mode(std::string_view text) noexcept;

// What init takes from a configuration; read by create_client at each connection attempt.
struct source_settings {
    std::string gateway_address;
    std::string gateway_port;
    certificate_verification_mode verification_mode = certificate_verification_mode::trusted_only;
    client_options options{};
};

class modbus_source_base : public io_source_common {
public:
    modbus_source_base(iosdk::v2::interfaces::backend_context* context, bool tls);

    iosdk::v2::io_version version() override;
    iosdk::v2::config::config_template configuration_template() override;
    iosdk::v2::config::verification_result verify_configuration(const iosdk::v2::config::store& store) override;
    iosdk::v2::config::option_issue verify_option(iosdk::v2::utility::string_view key,
                                                  const iosdk::v2::io_value& value) override;
    iosdk::v2::io_error init(const iosdk::v2::config::store& store) override;

    source_settings settings();

private:
    iosdk::v2::config::option_issue check_option(std::string_view key, const iosdk::v2::io_value& value) const;

    bool tls_;
    std::mutex settings_mutex_;
    source_settings settings_;
};

class modbus_tls_source final : public modbus_source_base {
public:
    explicit modbus_tls_source(iosdk::v2::interfaces::backend_context* context);
    ~modbus_tls_source() override;

    iosdk::v2::utility::string internal_name() override;
    iosdk::v2::utility::string display_name() override;
    iosdk::v2::utility::string description() override;
    iosdk::v2::utility::array<iosdk::v2::config::certificate_slot> certificate_slots() override;
    boost::asio::awaitable<std::shared_ptr<client>> create_client() override;
};

class modbus_tcp_source final : public modbus_source_base {
public:
    explicit modbus_tcp_source(iosdk::v2::interfaces::backend_context* context);
    ~modbus_tcp_source() override;

    iosdk::v2::utility::string internal_name() override;
    iosdk::v2::utility::string display_name() override;
    iosdk::v2::utility::string description() override;
    iosdk::v2::utility::array<iosdk::v2::config::certificate_slot> certificate_slots() override;
    boost::asio::awaitable<std::shared_ptr<client>> create_client() override;
};

}  // namespace lumo::modbus
