#include <lumo/kivo/http/log_format.hpp>
#include <lumo/kivo/webserver/webserver.hpp>

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/logger.h>

namespace lumo::kivo {

namespace asio = boost::asio;
namespace whttp = lumo::web::server::http;
using whttp::code_text;

class webserver::new_session_handler final : public web::server::new_session_handler {
public:
    explicit new_session_handler(webserver* server) : server_(server) {}
    void on_new_session(std::shared_ptr<whttp::plain_session> session) override { deliver(std::move(session)); }
    void on_new_session(std::shared_ptr<whttp::tls_session> session) override { deliver(std::move(session)); }
    // Once detached no session reaches the server; one accepted later is closed. Waits for a delivery under way.
    void detach() {
        std::lock_guard lock(mutex_);
        server_ = nullptr;
    }

private:
    template <class Session>
    void deliver(std::shared_ptr<Session> session) {
        std::lock_guard lock(mutex_);
        if (server_)
            server_->register_session(std::move(session));
        else
            session->post_force_close();
    }

    std::mutex mutex_;
    webserver* server_;
};

webserver::webserver(asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger,
                     std::filesystem::path executable_directory)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      executable_directory_(std::move(executable_directory)),
      handler_(std::make_shared<whttp::virtfs::virtfs_request_handler>()),
      session_handler_(std::make_shared<new_session_handler>(this)) {
    // A plain root until the application hands in the root provider.
    set_root(whttp::virtfs::make_node(""));
}

void webserver::set_root(std::shared_ptr<whttp::virtfs::node> root) {
    // ".download" and ".upload" stay plain nodes until their providers join the server.
    root->add_child(whttp::virtfs::make_node(".download"));
    root->add_child(whttp::virtfs::make_node(".upload"));
    root_ = root;
    handler_->set_root(std::move(root));
}

webserver::~webserver() {
    session_handler_->detach();
    try {
        stop_listeners();
        close_sessions();
    } catch (...) {}
}

namespace {

std::filesystem::path resolve_tls_path(const std::optional<std::filesystem::path>& path,
                                       const std::filesystem::path& base) {
    if (!path || path->empty()) return {};
    if (path->is_absolute()) return *path;
    return (base / *path).lexically_normal();
}

// OpenSSL's error for a failed load; a failure that left nothing on the queue still is one.
std::error_code tls_load_error() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return std::make_error_code(std::errc::invalid_argument);
    return std::error_code(boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category()));
}

}  // namespace

void webserver::add_listener(const listener_info& info, std::shared_ptr<const all_rate_limits> limits) {
    const asio::ip::tcp::endpoint endpoint(info.address, info.port);
    const std::string address = info.address.to_string();
    std::shared_ptr<web::server::listener> l;
    if (!info.use_tls) {
        logger_->trace("Setting up plaintext listener.\n  address(): {}:{}", address, info.port);
        l = std::make_shared<web::server::listener>(executor_, endpoint, web::server::listener_mode::plain, handler_,
                                                    logger_, limits);
    } else {
        const auto certificate = resolve_tls_path(info.tls_certificate_path, executable_directory_);
        const auto key = resolve_tls_path(info.tls_private_key_path, executable_directory_);
        const std::string cipher_list = info.tls_cipher_list.value_or("");
        const std::string ciphersuites = info.tls_ciphersuites.value_or("");
        logger_->trace(
            "Setting up TLS listener.\n  address(): {}:{}\n  certificate_file(): {}\n  private_key_file(): {}\n  "
            "tls_cipher_list(): {}\n  tls_ciphersuites(): {}",
            address, info.port, certificate.string(), key.string(), cipher_list, ciphersuites);
        l = std::make_shared<web::server::listener>(executor_, endpoint, web::server::listener_mode::detect_redirect,
                                                    handler_, logger_, limits);
        auto* context = l->tls_context().native_handle();
        ERR_clear_error();
        if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
            const std::error_code ec = tls_load_error();
            logger_->error("Failed to load certificate chain.\n  path(): {}\n  error_code(): {}:{}",
                           certificate.string(), code_text(ec), ec.message());
            throw std::system_error(ec, "certificate chain");
        }
        // A listener without its key would fail every handshake while it reports that it runs.
        if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            const std::error_code ec = tls_load_error();
            logger_->error("Failed to load private key file.\n  path(): {}\n  error_code(): {}:{}", key.string(),
                           code_text(ec), ec.message());
            throw std::system_error(ec, "private key");
        }
        SSL_CTX_set_cipher_list(context, cipher_list.empty() ? default_tls_cipher_list : cipher_list.c_str());
        SSL_CTX_set_ciphersuites(context, ciphersuites.empty() ? default_tls_ciphersuites : ciphersuites.c_str());
        ERR_clear_error();
    }
    l->set_plain_upgrade_handler(plain_upgrade_);
    l->set_tls_upgrade_handler(tls_upgrade_);
    l->set_new_session_handler(session_handler_);
    logger_->trace("Listener setup complete. Starting listener...\n  address(): {}:{}", address, info.port);
    l->start();
    {
        std::lock_guard lock(listener_mutex_);
        listeners_.push_back(l);
    }
    logger_->debug("Listener started.\n  address(): {}:{}", address, info.port);
}

namespace {

bool same_endpoint(const asio::ip::tcp::endpoint& e, const asio::ip::address& address, std::uint16_t port) {
    // Address family, bytes, IPv6 scope and port: what the endpoint comparison already does.
    return e == asio::ip::tcp::endpoint(address, port);
}

}  // namespace

bool webserver::has_listener(const asio::ip::address& address, std::uint16_t port) const {
    std::lock_guard lock(listener_mutex_);
    for (const auto& l : listeners_)
        if (same_endpoint(l->local_endpoint(), address, port)) return true;
    return false;
}

void webserver::stop_listener(const asio::ip::address& address, std::uint16_t port) {
    std::vector<std::shared_ptr<web::server::listener>> stopped;
    {
        std::lock_guard lock(listener_mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (same_endpoint((*it)->local_endpoint(), address, port)) {
                stopped.push_back(std::move(*it));
                it = listeners_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& l : stopped) l->stop();
}

void webserver::stop_listeners() {
    std::lock_guard lock(listener_mutex_);
    for (auto& l : listeners_) l->stop();
    listeners_.clear();
}

std::vector<asio::ip::tcp::endpoint> webserver::listener_endpoints() const {
    std::lock_guard lock(listener_mutex_);
    std::vector<asio::ip::tcp::endpoint> result;
    for (const auto& l : listeners_) result.push_back(l->local_endpoint());
    return result;
}

void webserver::close_sessions() {
    std::vector<session_entry> sessions;
    {
        std::lock_guard lock(session_mutex_);
        sessions.swap(sessions_);
    }
    for (auto& entry : sessions)
        std::visit(
            [](auto& weak) {
                if (auto s = weak.lock()) s->post_force_close();
            },
            entry);
}

void webserver::set_upgrade_handlers(std::shared_ptr<whttp::upgrade_handler<whttp::tcp_socket>> plain,
                                     std::shared_ptr<whttp::upgrade_handler<whttp::tls_stream>> tls) {
    plain_upgrade_ = std::move(plain);
    tls_upgrade_ = std::move(tls);
}

void webserver::register_session(std::shared_ptr<whttp::plain_session> session) {
    std::lock_guard lock(session_mutex_);
    std::erase_if(sessions_,
                  [](const session_entry& e) { return std::visit([](const auto& w) { return w.expired(); }, e); });
    sessions_.emplace_back(std::in_place_index<0>, session);
}

void webserver::register_session(std::shared_ptr<whttp::tls_session> session) {
    std::lock_guard lock(session_mutex_);
    std::erase_if(sessions_,
                  [](const session_entry& e) { return std::visit([](const auto& w) { return w.expired(); }, e); });
    sessions_.emplace_back(std::in_place_index<1>, session);
}

std::size_t webserver::session_count() const {
    std::lock_guard lock(session_mutex_);
    return sessions_.size();
}

}  // namespace lumo::kivo
