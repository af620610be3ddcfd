#pragma once

// The two concrete clients: Modbus over plain TCP and Modbus over TLS 1.3, and the decision on the gateway's
// certificate that the TLS client asks of the server's certificate store.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/cert/slot_filter.hpp>
#include <lumo/modbus/client.hpp>

namespace lumo::modbus {

enum class certificate_verification_mode : std::uint8_t {
    trust_all = 0,
    trust_new = 1,
    trusted_only = 2,
};

class modbus_tcp_client final : public modbus_client_base {
public:
    modbus_tcp_client(boost::asio::any_io_executor executor, client_options options);
    ~modbus_tcp_client() override;

    // Resolves, connects (all within the connect time limit) and starts the receive loop.
    boost::asio::awaitable<void> connect(std::string host, std::string port);

protected:
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<void> write_all(const std::vector<boost::asio::const_buffer>& buffers) override;
    void shutdown_transport() override;

private:
    boost::asio::ip::tcp::socket socket_;
};

// Decides on each certificate of the gateway's chain during the handshake.
class certificate_verification_callback {
public:
    certificate_verification_callback(certificate_verification_mode mode, std::string gateway_address,
                                      std::string endpoint_name, iosdk::v2::cert::slot_filter filter,
                                      iosdk::v2::backend_query backend);

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;

private:
    bool ask_store(X509* certificate) const;
    void log(iosdk::v2::log_severity_level level, const std::string& text) const;

    certificate_verification_mode mode_;
    std::string gateway_address_;
    std::string endpoint_name_;
    iosdk::v2::cert::slot_filter filter_;
    iosdk::v2::backend_query backend_;
};

class modbus_tls_client final : public modbus_client_base {
public:
    modbus_tls_client(boost::asio::any_io_executor executor, client_options options);
    ~modbus_tls_client() override;

    void set_verify_callback(certificate_verification_callback callback);
    // Resolves, connects and completes the TLS handshake (all within the connect time limit), then starts.
    boost::asio::awaitable<void> connect(std::string host, std::string port);

protected:
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<void> write_all(const std::vector<boost::asio::const_buffer>& buffers) override;
    void shutdown_transport() override;

private:
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    bool handshake_done_ = false;
};

}  // namespace lumo::modbus
