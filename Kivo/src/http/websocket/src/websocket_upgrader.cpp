#include <lumo/kivo/websocket/websocket_upgrader.hpp>

#include <lumo/kivo/http/rate_limiter.hpp>
#include <lumo/kivo/http/target.hpp>
#include <lumo/kivo/http_providers/client_endpoint.hpp>
#include <lumo/kivo/websocket/client_notifications.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::kivo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace whttp = web::server::http;
namespace ws = web::server::ws;

bool is_closing_error(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == beast::websocket::error::closed ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::eof || ec == asio::error::broken_pipe ||
           ec == asio::error::bad_descriptor;
}

// One client connection after the upgrade. Every handler runs on the socket's strand; other threads reach
// the session only through `close` and the tasks of the queue's gates, which post onto that strand.
template <class Stream>
class websocket_session final : public ws::session_base_interface,
                                public std::enable_shared_from_this<websocket_session<Stream>> {
public:
    enum ping_value : std::int32_t { idle = 0, pending = 1, active = 2 };

    websocket_session(Stream&& stream, std::shared_ptr<spdlog::logger> logger, std::chrono::milliseconds period)
        : ws_(std::move(stream)), timer_(ws_.get_executor()), logger_(std::move(logger)), period_(period) {}

    ~websocket_session() override {
        close_socket();
        stop();
    }

    void close() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            self->close_socket();
            self->stop();
        });
    }

    void start(whttp::request<beast::http::empty_body> request, std::shared_ptr<client_context> client) {
        handler_ = client;
        queue_ = client;
        client->get_connection().set_session(std::weak_ptr<ws::session_base_interface>(this->shared_from_this()));
        // The library's own defaults stand for the message size (16 MiB); compression is never offered.
        ws_.set_option(beast::websocket::permessage_deflate{});
        ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& response) {
            // HTTP responses carry no Server field. The WebSocket layer adds its own name and version when the
            // field is absent, so the handshake answer carries it empty: no library is named.
            response.set(beast::http::field::server, "");
            response.set(beast::http::field::sec_websocket_protocol, websocket_subprotocol);
        }));
        // The stream is a member: the callback needs no reference of its own.
        ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });
        auto self = this->shared_from_this();
        asio::dispatch(ws_.get_executor(), [self, request = std::move(request)]() mutable {
            // Until the handshake is done the idle timer is its timeout.
            self->reset_idle_timer();
            self->request_ = std::move(request);
            self->ws_.async_accept(self->request_, [self](boost::system::error_code ec) { self->on_accept(ec); });
        });
    }

private:
    void on_accept(boost::system::error_code ec) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            logger_->error("accept failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(), ec.message());
            close_socket();
            stop();
            return;
        }
        accepted_ = true;
        do_read();
        do_write();
    }

    void reset_idle_timer() {
        if (stopped_) return;
        timer_.expires_after(period_);
        timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
    }

    void on_control_frame(beast::websocket::frame_type kind) {
        if (kind == beast::websocket::frame_type::pong) ping_state_.store(idle);
        std::int32_t expected = pending;
        ping_state_.compare_exchange_strong(expected, active);
        reset_idle_timer();
    }

    void on_timer(boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || stopped_) return;
        if (ec) {
            logger_->error("timer failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(), ec.message());
            close_socket();
            stop();
            return;
        }
        // Re-armed after this completion was queued: the new wait is already running.
        if (timer_.expiry() > std::chrono::steady_clock::now()) return;
        if (!accepted_) {
            logger_->debug("Connection timed out during handshake.");
            close_socket();
            stop();
            return;
        }
        if (read_parked_) {
            // The server holds the read back, so no pong could be read: the client is not to blame.
            ping_state_.store(idle);
            reset_idle_timer();
            return;
        }
        switch (ping_state_.load()) {
            case pending:
                logger_->debug("Ping timed out.");
                close_socket();
                stop();
                return;
            case active: {
                std::int32_t expected = active;
                ping_state_.compare_exchange_strong(expected, pending);
                reset_idle_timer();
                return;
            }
            default:
                ping_state_.store(pending);
                ws_.async_ping({}, [self = this->shared_from_this()](boost::system::error_code ping_ec) {
                    self->on_ping(ping_ec);
                });
                reset_idle_timer();
                return;
        }
    }

    void on_ping(boost::system::error_code ec) {
        if (!ec || is_closing_error(ec)) return;
        logger_->error("ping failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(), ec.message());
        close_socket();
        stop();
    }

    void do_read() {
        if (!queue_) return;
        auto self = this->shared_from_this();
        read_parked_ = true;
        try {
            // The limiter lives in the client: the wait keeps the client, the continuation the session.
            handler_->message_rate_limits().wait_on_exceed(ws_.get_executor(), handler_,
                                                           [self] { self->start_read(); });
        } catch (const std::exception&) {
            logger_->critical(
                "web::server::ws::session_base::do_read(): rate_limiter exception. This is a bug. The rate_limiter "
                "does not work properly.");
            start_read();
        }
    }

    void start_read() {
        read_parked_ = false;
        if (!queue_) return;
        ws_.async_read(read_buffer_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t size) {
            self->on_read(ec, size);
        });
    }

    void on_read(boost::system::error_code ec, std::size_t size) {
        if (ec) {
            if (!is_closing_error(ec))
                logger_->error("read failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
            close_socket();
            stop();
            return;
        }
        if (handler_) {
            const auto data = read_buffer_.cdata();
            const std::string_view message(static_cast<const char*>(data.data()), size);
            if (ws_.got_binary()) {
                logger_->debug("Binary message received; the client is dropped.");
                handler_->on_binary_message(message);
            } else {
                handler_->on_message(message);
            }
        }
        read_buffer_.consume(size);
        if (!queue_) return;
        std::int32_t expected = pending;
        ping_state_.compare_exchange_strong(expected, active);
        reset_idle_timer();
        // The next read waits while the client's outgoing queue is full.
        read_parked_ = true;
        queue_->read_gate.post(
            [self = this->shared_from_this()] { asio::post(self->ws_.get_executor(), [self] { self->do_read(); }); });
    }

    void do_write() {
        if (!queue_ || !accepted_ || writing_) return;
        if (queue_->closed()) {
            close_socket();
            stop();
            return;
        }
        bool text = true;
        if (queue_->pop(write_message_, text)) {
            writing_ = true;
            ws_.text(text);
            ws_.async_write(
                asio::buffer(write_message_),
                [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_write(ec); });
            return;
        }
        if (write_parked_) return;
        write_parked_ = true;
        // Parked with a weak reference: a client that never sends again must not keep the session.
        queue_->write_gate.post([weak = this->weak_from_this()] {
            if (const auto self = weak.lock())
                asio::post(self->ws_.get_executor(), [self] {
                    self->write_parked_ = false;
                    self->do_write();
                });
        });
    }

    void on_write(boost::system::error_code ec) {
        writing_ = false;
        if (ec) {
            if (!is_closing_error(ec))
                logger_->error("write failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
            close_socket();
            stop();
            return;
        }
        write_message_.clear();
        do_write();
    }

    // Ends the session once: the client learns of it (its one disconnect record), both references go.
    void stop() {
        timer_.cancel();
        if (stopped_) return;
        stopped_ = true;
        if (auto handler = std::move(handler_)) handler->on_disconnect();
        queue_.reset();
    }

    void close_socket() {
        if (socket_closed_) return;
        socket_closed_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(asio::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    beast::websocket::stream<Stream> ws_;
    asio::steady_timer timer_;
    std::shared_ptr<spdlog::logger> logger_;
    const std::chrono::milliseconds period_;
    std::shared_ptr<ws::limiting_message_handler> handler_;
    std::shared_ptr<ws::send_queue> queue_;
    whttp::request<beast::http::empty_body> request_;
    beast::flat_buffer read_buffer_;
    std::string write_message_;
    std::atomic<std::int32_t> ping_state_{idle};
    bool accepted_ = false;
    bool writing_ = false;
    bool write_parked_ = false;
    bool read_parked_ = false;
    bool stopped_ = false;
    bool socket_closed_ = false;
};

}  // namespace

websocket_upgrader::websocket_upgrader(std::shared_ptr<client_message_receiver> server_api,
                                       std::shared_ptr<spdlog::logger> logger, client_added on_client,
                                       project_lookup find_project,
                                       std::shared_ptr<const client_environment> environment, options settings)
    : server_api_(std::move(server_api)),
      logger_(std::move(logger)),
      on_client_(std::move(on_client)),
      find_project_(std::move(find_project)),
      environment_(std::move(environment)),
      options_(settings) {}

std::shared_ptr<client_context> websocket_upgrader::make_client_context(const whttp::request_header& request,
                                                                        const asio::ip::tcp::endpoint& remote) const {
    const auto target = whttp::parse_target(std::string_view(request.target().data(), request.target().size()));
    std::vector<asio::ip::address> proxies;
    if (environment_ && environment_->reverse_proxies) proxies = environment_->reverse_proxies();
    client_options client;
    client.environment = environment_;
    client.remote_endpoint = resolve_client_endpoint(remote, request, trusted_proxy_set(proxies));
    if (target.path.empty()) return std::make_shared<client_context>(server_api_, std::move(client));
    // The whole normalised path names a loaded project; the client is bound to it for its whole connection.
    if (!find_project_) return nullptr;
    const auto name = whttp::join_segments(target.path, 0, whttp::all);
    const auto project = find_project_(name.text());
    if (!project) return nullptr;
    client.trusted = is_trusted_client(client.remote_endpoint.address(), project->trusted_networks());
    return std::make_shared<client_context>(server_api_, project, std::move(client));
}

void websocket_upgrader::add_session(const std::shared_ptr<session_handle>& session) {
    std::lock_guard lock(sessions_mutex_);
    // Ended sessions leave their entries behind; they are swept here so the list stays as long as the open ones.
    std::erase_if(sessions_, [](const auto& entry) { return entry.expired(); });
    sessions_.push_back(session);
}

void websocket_upgrader::close_sessions() {
    std::vector<std::weak_ptr<session_handle>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        sessions.swap(sessions_);
    }
    for (const auto& entry : sessions)
        if (const auto session = entry.lock()) session->close();
}

template <class Stream>
unsigned websocket_upgrader::take_over(whttp::request<beast::http::empty_body>&& request, Stream& stream,
                                       asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) throw boost::system::system_error(ec, "remote_endpoint");
    auto client = make_client_context(request, remote);
    if (!client) return 400;
    auto session = std::make_shared<websocket_session<Stream>>(std::move(stream), logger_, options_.idle_period);
    session->start(std::move(request), client);
    add_session(session);
    // Queued now, written once the handshake is done.
    if (const auto project = client->project()) notify_capacity_state(*client, project->data_store_capacity_state());
    if (on_client_) on_client_(client);
    return 200;
}

unsigned websocket_upgrader::handle(whttp::request<beast::http::empty_body>&& request, whttp::tcp_socket& stream,
                                    bool) {
    return take_over(std::move(request), stream, stream);
}

unsigned websocket_upgrader::handle(whttp::request<beast::http::empty_body>&& request, whttp::tls_stream& stream,
                                    bool) {
    return take_over(std::move(request), stream, stream.next_layer());
}

}  // namespace lumo::kivo
