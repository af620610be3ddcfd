#include <lumo/kivo/websocket/websocket_upgrader.hpp>

#include <lumo/kivo/http/target.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::kivo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace whttp = web::server::http;

// A handshake that has not completed by then drops the connection.
constexpr std::chrono::seconds handshake_timeout{15};

bool is_closing_error(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == beast::websocket::error::closed ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::eof || ec == asio::error::broken_pipe;
}

template <class Stream>
class websocket_session final : public websocket_upgrader::session_handle,
                                public std::enable_shared_from_this<websocket_session<Stream>> {
public:
    websocket_session(Stream&& stream, std::shared_ptr<client_context> client, std::shared_ptr<spdlog::logger> logger)
        : ws_(std::move(stream)), timer_(ws_.get_executor()), client_(std::move(client)), logger_(std::move(logger)) {}

    ~websocket_session() override { close_socket(); }

    void close() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->stop(); });
    }

    void start(whttp::request<beast::http::empty_body> request) {
        std::weak_ptr<websocket_session> weak = this->shared_from_this();
        client_->get_connection().set_writer_wakeup([weak] {
            if (auto self = weak.lock()) asio::post(self->ws_.get_executor(), [self] { self->do_write(); });
        });
        // The library's own defaults stand for the message size (16 MiB); compression is never offered.
        ws_.set_option(beast::websocket::permessage_deflate{});
        ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& response) {
            // HTTP responses carry no Server field. The WebSocket layer adds its own name and version when the
            // field is absent, so the handshake answer carries it empty: no library is named.
            response.set(beast::http::field::server, "");
            response.set(beast::http::field::sec_websocket_protocol, websocket_subprotocol);
        }));
        timer_.expires_after(handshake_timeout);
        timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (ec || self->accepted_) return;
            self->logger_->debug("Connection timed out during handshake.");
            self->stop();
        });
        auto self = this->shared_from_this();
        asio::dispatch(ws_.get_executor(), [self, request = std::move(request)]() mutable {
            self->request_ = std::move(request);
            self->ws_.async_accept(self->request_, [self](boost::system::error_code ec) { self->on_accept(ec); });
        });
    }

private:
    void on_accept(boost::system::error_code ec) {
        accepted_ = true;
        timer_.cancel();
        if (ec) {
            if (ec != asio::error::operation_aborted)
                logger_->error("accept failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
            stop();
            return;
        }
        do_read();
        do_write();
    }

    void do_read() {
        if (stopped_) return;
        ws_.async_read(read_buffer_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t size) {
            self->on_read(ec, size);
        });
    }

    void on_read(boost::system::error_code ec, std::size_t size) {
        if (ec) {
            if (!is_closing_error(ec))
                logger_->error("read failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
            stop();
            return;
        }
        if (stopped_) return;
        if (ws_.got_binary()) {
            // Clients speak text only: the connection ends without a close frame.
            logger_->debug("Binary message received; the client is dropped.");
            stop();
            return;
        }
        const auto data = read_buffer_.cdata();
        client_->on_message(std::string_view(static_cast<const char*>(data.data()), size));
        read_buffer_.consume(size);
        do_read();
    }

    void do_write() {
        if (stopped_ || !accepted_ || writing_) return;
        auto& connection = client_->get_connection();
        if (!connection.connected()) {
            stop();
            return;
        }
        if (!connection.pop(write_message_)) return;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(
            asio::buffer(write_message_),
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(boost::system::error_code ec) {
        writing_ = false;
        write_message_.clear();
        if (stopped_) return;
        client_->get_connection().write_done();
        if (ec) {
            if (!is_closing_error(ec))
                logger_->error("write failed!\n  error_code(): {}:{}:{}", ec.category().name(), ec.value(),
                               ec.message());
            stop();
            return;
        }
        do_write();
    }

    // Ends the client once: the connection is closed, the client's queue is closed and its wake-up dropped.
    void stop() {
        close_socket();
        timer_.cancel();
        if (stopped_) return;
        stopped_ = true;
        auto& connection = client_->get_connection();
        connection.set_writer_wakeup({});
        connection.close();
        connection.drop_ready_callbacks();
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
    std::shared_ptr<client_context> client_;
    std::shared_ptr<spdlog::logger> logger_;
    whttp::request<beast::http::empty_body> request_;
    beast::flat_buffer read_buffer_;
    std::string write_message_;
    bool accepted_ = false;
    bool writing_ = false;
    bool stopped_ = false;
    bool socket_closed_ = false;
};

}  // namespace

websocket_upgrader::websocket_upgrader(std::shared_ptr<client_message_receiver> server_api,
                                       std::shared_ptr<spdlog::logger> logger, client_added on_client,
                                       project_lookup find_project)
    : server_api_(std::move(server_api)),
      logger_(std::move(logger)),
      on_client_(std::move(on_client)),
      find_project_(std::move(find_project)) {}

std::shared_ptr<client_context> websocket_upgrader::make_client_context(const whttp::request_header& request) const {
    const auto target = whttp::parse_target(std::string_view(request.target().data(), request.target().size()));
    if (target.path.empty()) return std::make_shared<client_context>(server_api_);
    // One segment names a loaded project; the client is bound to it for its whole connection.
    if (target.path.segments().size() != 1 || !find_project_) return nullptr;
    const auto project = find_project_(std::string_view(*target.path.segments().begin()));
    if (!project) return nullptr;
    return std::make_shared<client_context>(server_api_, project);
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

unsigned websocket_upgrader::handle(whttp::request<beast::http::empty_body>&& request, whttp::tcp_socket& stream,
                                    bool) {
    auto client = make_client_context(request);
    if (!client) return 400;
    auto session = std::make_shared<websocket_session<whttp::tcp_socket>>(std::move(stream), client, logger_);
    if (on_client_) on_client_(client);
    add_session(session);
    session->start(std::move(request));
    return 200;
}

unsigned websocket_upgrader::handle(whttp::request<beast::http::empty_body>&& request, whttp::tls_stream& stream,
                                    bool) {
    auto client = make_client_context(request);
    if (!client) return 400;
    auto session = std::make_shared<websocket_session<whttp::tls_stream>>(std::move(stream), client, logger_);
    if (on_client_) on_client_(client);
    add_session(session);
    session->start(std::move(request));
    return 200;
}

}  // namespace lumo::kivo
