#include <lumo/modbus/transport.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>
#include <lumo/modbus/errors.hpp>

namespace lumo::modbus {

namespace asio = boost::asio;
namespace v2 = lumo::iosdk::v2;
using asio::ip::tcp;

namespace {

// Closes what the connect steps wait on when the time limit passes; the steps then fail, reported as a time-out.
class connect_deadline {
public:
    connect_deadline(asio::any_io_executor executor, std::chrono::milliseconds limit, std::function<void()> on_expiry)
        : state_(std::make_shared<state>(executor)) {
        state_->on_expiry = std::move(on_expiry);
        state_->timer.expires_after(limit);
        state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
            if (ec || s->done) return;
            s->expired = true;
            if (s->on_expiry) s->on_expiry();
        });
    }
    ~connect_deadline() {
        state_->done = true;
        state_->on_expiry = nullptr;
        state_->timer.cancel();
    }
    // Turns the failure of a step cut off by the limit into a time-out.
    void rethrow_if_expired() const {
        if (state_->expired) throw boost::system::system_error(asio::error::timed_out, "connect");
    }

private:
    struct state {
        explicit state(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        std::function<void()> on_expiry;
        bool expired = false;
        bool done = false;
    };
    std::shared_ptr<state> state_;
};

template <class Step>
asio::awaitable<void> within(connect_deadline& deadline, Step& step) {
    try {
        co_await step();
    } catch (const boost::system::system_error&) {
        deadline.rethrow_if_expired();
        throw;
    }
    deadline.rethrow_if_expired();
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// ---- TCP ------------------------------------------------------------------------------------------------------

modbus_tcp_client::modbus_tcp_client(asio::any_io_executor executor, client_options options)
    : modbus_client_base(executor, options), socket_(executor) {}

modbus_tcp_client::~modbus_tcp_client() = default;

asio::awaitable<void> modbus_tcp_client::connect(std::string host, std::string port) {
    auto self = shared_from_this();
    auto resolver = std::make_shared<tcp::resolver>(get_executor());
    connect_deadline deadline(get_executor(), options().timings.connect, [this, resolver] {
        resolver->cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    });
    // The steps are named: g++ 12 destroys lambda temporaries of a co_await expression twice.
    tcp::resolver::results_type endpoints;
    auto resolve = [&]() -> asio::awaitable<void> {
        endpoints = co_await resolver->async_resolve(host, port, asio::use_awaitable);
    };
    auto connect = [&]() -> asio::awaitable<void> {
        co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
    };
    co_await within(deadline, resolve);
    co_await within(deadline, connect);
    socket_.set_option(tcp::no_delay(true));
    start();
}

asio::awaitable<std::size_t> modbus_tcp_client::read_some(asio::mutable_buffer buffer) {
    co_return co_await socket_.async_read_some(buffer, asio::use_awaitable);
}

asio::awaitable<void> modbus_tcp_client::write_all(const std::vector<asio::const_buffer>& buffers) {
    co_await asio::async_write(socket_, buffers, asio::use_awaitable);
}

void modbus_tcp_client::shutdown_transport() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---- TLS ------------------------------------------------------------------------------------------------------

modbus_tls_client::modbus_tls_client(asio::any_io_executor executor, client_options options)
    : modbus_client_base(executor, options), context_(asio::ssl::context::tlsv13_client), stream_(executor, context_) {
    context_.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::no_compression);
    context_.set_default_verify_paths();
    stream_.set_verify_mode(asio::ssl::verify_peer);
}

modbus_tls_client::~modbus_tls_client() = default;

void modbus_tls_client::set_verify_callback(certificate_verification_callback callback) {
    stream_.set_verify_callback(std::move(callback));
}

asio::awaitable<void> modbus_tls_client::connect(std::string host, std::string port) {
    auto self = shared_from_this();
    auto resolver = std::make_shared<tcp::resolver>(get_executor());
    connect_deadline deadline(get_executor(), options().timings.connect, [this, resolver] {
        resolver->cancel();
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    });
    tcp::resolver::results_type endpoints;
    auto resolve = [&]() -> asio::awaitable<void> {
        endpoints = co_await resolver->async_resolve(host, port, asio::use_awaitable);
    };
    auto connect = [&]() -> asio::awaitable<void> {
        co_await asio::async_connect(stream_.lowest_layer(), endpoints, asio::use_awaitable);
    };
    auto handshake = [&]() -> asio::awaitable<void> {
        co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    };
    co_await within(deadline, resolve);
    co_await within(deadline, connect);
    stream_.lowest_layer().set_option(tcp::no_delay(true));
    // Names travel as SNI; address literals must not.
    if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()))
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "SNI");
    co_await within(deadline, handshake);
    handshake_done_ = true;
    start();
}

asio::awaitable<std::size_t> modbus_tls_client::read_some(asio::mutable_buffer buffer) {
    co_return co_await stream_.async_read_some(buffer, asio::use_awaitable);
}

asio::awaitable<void> modbus_tls_client::write_all(const std::vector<asio::const_buffer>& buffers) {
    co_await asio::async_write(stream_, buffers, asio::use_awaitable);
}

// The close notification goes out asynchronously within its own limit: a silent peer must not hold the thread.
void modbus_tls_client::shutdown_transport() {
    auto self = std::static_pointer_cast<modbus_tls_client>(weak_from_this().lock());
    boost::system::error_code ignored;
    if (!self || !handshake_done_ || !stream_.lowest_layer().is_open()) {
        stream_.lowest_layer().close(ignored);
        return;
    }
    stream_.lowest_layer().cancel(ignored);
    asio::co_spawn(
        get_executor(),
        [self]() -> asio::awaitable<void> {
            auto timer = std::make_shared<asio::steady_timer>(self->get_executor());
            timer->expires_after(self->options().timings.shutdown);
            timer->async_wait([self, timer](const boost::system::error_code& ec) {
                boost::system::error_code ignored;
                if (!ec) self->stream_.lowest_layer().close(ignored);
            });
            co_await self->stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
            timer->cancel();
            boost::system::error_code ignored;
            self->stream_.lowest_layer().close(ignored);
        },
        asio::detached);
}

// ---- certificate decision -------------------------------------------------------------------------------------

certificate_verification_callback::certificate_verification_callback(certificate_verification_mode mode,
                                                                     std::string gateway_address,
                                                                     std::string endpoint_name,
                                                                     v2::cert::slot_filter filter,
                                                                     v2::backend_query backend)
    : mode_(mode),
      gateway_address_(std::move(gateway_address)),
      endpoint_name_(std::move(endpoint_name)),
      filter_(std::move(filter)),
      backend_(backend) {}

void certificate_verification_callback::log(v2::log_severity_level level, const std::string& text) const {
    backend_.push_log_record(level, v2::utility::string_view{text.data(), text.size()});
}

bool certificate_verification_callback::operator()(bool preverified, asio::ssl::verify_context& context) const {
    X509_STORE_CTX* store_context = context.native_handle();
    X509* certificate = X509_STORE_CTX_get_current_cert(store_context);
    if (preverified) {
        if (X509_STORE_CTX_get_error_depth(store_context) > 0) return true;
        // A chain to the platform's trust proves only the certificate's own names: the gateway must be one.
        if (certificate != nullptr) {
            const bool matches =
                is_ip_literal(gateway_address_)
                    ? X509_check_ip_asc(certificate, gateway_address_.c_str(), 0) == 1
                    : X509_check_host(certificate, gateway_address_.data(), gateway_address_.size(), 0, nullptr) == 1;
            if (matches) return true;
        }
    }
    if (certificate == nullptr) return false;
    try {
        return ask_store(certificate);
    } catch (...) {
        return false;
    }
}

bool certificate_verification_callback::ask_store(X509* certificate) const {
    v2::interfaces::certificate_store* store = backend_.certificate_store();
    if (store == nullptr) {
        log(v2::log_severity_level::error, "Rejected server certificate: no certificate store available.\n");
        return false;
    }
    std::vector<unsigned char> der;
    const int size = i2d_X509(certificate, nullptr);
    if (size > 0) {
        der.resize(static_cast<std::size_t>(size));
        unsigned char* out = der.data();
        if (i2d_X509(certificate, &out) != size) der.clear();
    }
    const v2::utility::const_buffer data{der.data(), der.size()};
    v2::io_error error;
    const bool verified = store->verify_certificate(v2::cert::encoding::der, data, filter_, error);
    if (error) {
        log(v2::log_severity_level::error, "Rejected server certificate due to error: " + describe(error) + "\n");
        return false;
    }
    if (verified) return true;
    if (mode_ == certificate_verification_mode::trusted_only) {
        log(v2::log_severity_level::debug, "Rejected server certificate.\n");
        return false;
    }
    const v2::guid id = store->import_certificate(v2::cert::encoding::der, data, v2::cert::import_options{}, error);
    const v2::io_error already = v2::cert::make_io_error(v2::cert::errc::already_exists);
    const bool exists = error.code() == already.code() && &error.category() == &already.category();
    if (error && !exists) {
        log(v2::log_severity_level::error, "Failed to import server certificate: " + describe(error) + "\n");
        return false;
    }
    const auto adopt_slot = [&] {
        v2::io_error ignored;
        store->add_slot(id, v2::utility::string_view{endpoint_name_.data(), endpoint_name_.size()}, false, ignored);
    };
    if (mode_ == certificate_verification_mode::trust_all) {
        if (exists) return true;
        v2::io_error ignored;
        store->set_certificate_trust(id, true, ignored);
        adopt_slot();
        return true;
    }
    // trust_new: a certificate seen before counts only when trusted.
    if (exists) {
        v2::io_error metadata_error;
        const auto metadata = store->get_certificate_metadata(id, metadata_error);
        if (!metadata_error && metadata.trusted) {
            adopt_slot();
            return true;
        }
        log(v2::log_severity_level::debug, "Rejected server certificate.\n");
        return false;
    }
    v2::io_error ignored;
    store->set_certificate_trust(id, true, ignored);
    adopt_slot();
    return true;
}

}  // namespace lumo::modbus
