#pragma once

// The server-side state of one connected WebSocket client.
//
// The session hands every text message of the client to `on_message`, which passes it to the API manager
// of the project the client is bound to, or to the server's. Answers and notifications go out through the
// client's connection record: `connection::send` queues a text, `connection::add_pending_value` marks an
// item whose current value is to be sent; the session takes them through the `send_queue` slots. While
// queued texts plus pending values reach the limit (1,024), the session reads no further message of the
// client and iterative commands wait (`call_when_ready`): a slow reader is held back, not dropped. Only a
// queue past its byte bound closes the client.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/http/rate_limiter.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/server_config/rate_limiter_config.hpp>
#include <lumo/kivo/user_records/user_info.hpp>
#include <lumo/kivo/websocket/handle_table.hpp>
#include <lumo/kivo/websocket/pending_logins.hpp>
#include <lumo/kivo/websocket/session_interfaces.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>
#include <lumo/utils/crypto/guid.hpp>
#include <lumo/utils/net/address_ranges.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo::kivoshell3::db::detail {
// A query the db commands page through; defined with those commands.
class stored_query;
}  // namespace lumo::kivo::kivoshell3::db::detail

namespace lumo::kivo {

class client_context;

// Receives the text messages of clients: the server's API manager or a project's.
class client_message_receiver {
public:
    virtual ~client_message_receiver() = default;
    // Exceptions leave to the client context, which answers them with an error notification.
    virtual void on_message(const char* text, std::size_t size, const std::shared_ptr<client_context>& client) = 0;
};

// A project a client can be bound to, as far as the client needs it.
class client_project {
public:
    virtual ~client_project() = default;
    // The receiver of the messages of the project's clients; empty while the project has none.
    virtual std::shared_ptr<client_message_receiver> message_receiver() const = 0;
    // Where the audit records of the project's clients go; empty for the server's.
    virtual std::shared_ptr<records::record_sink> audit_records() const { return nullptr; }
    // The networks whose clients the project trusts; none trusts nobody.
    virtual std::vector<lumo::utils::address_range> trusted_networks() const { return {}; }
    // The capacity state of the project's data store as last reported: "unset" until a data store reports one.
    virtual std::string data_store_capacity_state() const { return "unset"; }
};

// An item whose current value a client receives. The producer hands the same object for the same item, so
// an item marked many times before the writer runs is sent once, with the value read when the frame is built.
class client_value {
public:
    virtual ~client_value() = default;
    virtual std::string alias() const = 0;
    virtual lumo::json value() const = 0;
    // Asked again when the value is sent: a client that just lost read access gets no further value.
    virtual bool readable_by(const client_context& client) const = 0;
};

// What every client takes from the application; one shared instance.
struct client_environment {
    // Unregisters a client from the application's list (called by every close; the client may be in
    // its destructor, so the list must not destroy it under its own lock).
    std::function<void(const client_context*)> remove_client;
    // The server's audit records (disconnects of server clients and of clients whose project gave none).
    std::shared_ptr<records::record_sink> audit_records;
    std::shared_ptr<spdlog::logger> logger;
    // The reverse proxies whose "X-Forwarded-For" names the client, read at every upgrade (they can change).
    std::function<std::vector<boost::asio::ip::address>()> reverse_proxies;
    // Incoming messages per client; none means no limit.
    std::optional<lumo::utils::rate_limiter_config> message_limit;
    std::chrono::seconds session_refresh_timeout{180};
    // Bytes of queued texts past which a client that does not read is closed.
    std::size_t queue_byte_limit = std::size_t{64} << 20;
};

struct client_options {
    std::shared_ptr<const client_environment> environment;
    boost::asio::ip::tcp::endpoint remote_endpoint;
    // The client's address lies in a trusted network of its project (project clients only).
    bool trusted = false;
    std::size_t queue_limit = 1024;
};

// Whether a client at `address` counts as trusted by a project with these trusted networks. An empty list
// trusts nobody: a project that trusts every network lists the full ranges.
bool is_trusted_client(const boost::asio::ip::address& address,
                       const std::vector<lumo::utils::address_range>& networks);

class client_context : public web::server::ws::limiting_message_handler,
                       public web::server::ws::send_queue,
                       public std::enable_shared_from_this<client_context> {
public:
    enum class login_state : std::int32_t { logged_out = 0, in_progress = 1, mfa_pending = 2, logged_in = 3 };

    // The client's identity and address, its outgoing queue and the pending item values.
    class connection {
    public:
        static constexpr std::size_t default_limit = 1024;
        // Most item values in one "io.values" frame.
        static constexpr std::size_t batch = 10;

        connection(client_context& owner, boost::asio::ip::tcp::endpoint remote, std::size_t limit,
                   std::size_t byte_limit);
        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;

        // Queues the text while connected (discarded otherwise); in every case wakes the writer. A queue
        // past its byte bound closes the client instead.
        void send(std::string message);
        // Marks an item whose current value is to be sent (once, however often it is marked).
        void add_pending_value(std::shared_ptr<client_value> item);

        // Takes the next outgoing text: queued texts first, then up to `batch` pending values as one
        // "io.values" frame. False when nothing waits or the client is closed.
        bool pop(std::string& message);
        // The write of a popped text ended (kept for writers that report it; room was made by `pop`).
        void write_done();
        // Ends the client: unregistered, flag cleared, session closed, both gates drained. Repeatable.
        void close();
        // Drops the stored readiness callbacks without running them (the session is torn down).
        void drop_ready_callbacks();

        bool connected() const noexcept { return connected_.load(); }
        // Queued texts plus pending values.
        std::size_t pending() const;
        std::size_t pending_count() const { return pending(); }
        bool has_pending() const;
        std::size_t limit() const noexcept { return limit_; }
        const iosdk::v2::guid& client_id() const noexcept { return client_id_; }
        const boost::asio::ip::tcp::endpoint& remote_endpoint() const noexcept { return remote_; }
        std::int64_t created() const noexcept { return created_; }

        void set_session(std::weak_ptr<web::server::ws::session_base_interface> session);
        // Called (without a lock held) whenever a send wants an in-process writer to look at the queue.
        void set_writer_wakeup(std::function<void()> wakeup);

        // Runs `callback` at once when the client can take another message, else when it can again.
        void call_when_ready(std::function<void()> callback);

    private:
        struct by_identity {
            bool operator()(const std::shared_ptr<client_value>& a, const std::shared_ptr<client_value>& b) const {
                return std::less<const client_value*>()(a.get(), b.get());
            }
        };
        void wake_writer();
        // Unregisters, closes the session and drains; `overflow` logs why.
        void close_for(bool overflow, std::size_t bytes);

        client_context& owner_;
        mutable std::recursive_mutex mutex_;
        const iosdk::v2::guid client_id_;
        const boost::asio::ip::tcp::endpoint remote_;
        std::atomic<bool> connected_{true};
        const std::size_t limit_;
        const std::size_t byte_limit_;
        std::deque<std::string> queue_;
        std::size_t queued_bytes_ = 0;
        std::set<std::shared_ptr<client_value>, by_identity> pending_values_;
        std::weak_ptr<web::server::ws::session_base_interface> session_;
        std::shared_ptr<const std::function<void()>> writer_wakeup_;
        const std::int64_t created_;
    };

    using file_table = handle_table<std::fstream>;
    using query_table = handle_table<kivoshell3::db::detail::stored_query>;

    // A client of the server's own endpoint: its messages go to `server_api`.
    explicit client_context(std::shared_ptr<client_message_receiver> server_api,
                            std::size_t queue_limit = connection::default_limit);
    client_context(std::shared_ptr<client_message_receiver> server_api, client_options options);
    // A client bound to `project`.
    client_context(std::shared_ptr<client_message_receiver> server_api, const std::shared_ptr<client_project>& project,
                   std::size_t queue_limit = connection::default_limit);
    client_context(std::shared_ptr<client_message_receiver> server_api, const std::shared_ptr<client_project>& project,
                   client_options options);
    client_context(const client_context&) = delete;
    client_context& operator=(const client_context&) = delete;
    ~client_context() override;

    // Message handler: one complete text message of the client.
    void on_message(std::string_view text) override;
    // A binary message ends the client.
    void on_binary_message(std::string_view data) override;
    // The session stopped: one "disconnect" record, then the connection is closed.
    void on_disconnect() override;
    web::server::async_rate_limiter& message_rate_limits() override { return message_limiter_; }

    // Send queue, over the connection record.
    bool closed() const override { return !connection_.connected(); }
    bool has_pending() const override { return connection_.has_pending(); }
    bool can_receive() const override {
        return !connection_.connected() || connection_.pending() < connection_.limit();
    }
    bool pop(std::string& message, bool& text) override {
        text = true;
        return connection_.pop(message);
    }

    connection& get_connection() noexcept { return connection_; }
    const connection& get_connection() const noexcept { return connection_; }
    void call_when_ready(std::function<void()> callback) { connection_.call_when_ready(std::move(callback)); }

    std::shared_ptr<client_project> project() const;
    bool is_bound() const;
    void bind_project(const std::shared_ptr<client_project>& project);
    bool is_server_client() const noexcept { return server_client_; }
    // The client's address lies in a trusted network of its project (decided by the upgrader).
    bool is_trusted() const noexcept { return trusted_.load(); }
    void set_trusted(bool trusted) noexcept { trusted_.store(trusted); }
    // The client connects from this machine (127.0.0.0/8 or ::1; a mapped IPv4 address is not local).
    bool is_local() const noexcept;

    login_state get_login_state() const noexcept { return login_state_.load(); }
    // Leaving in_progress lets the logins that wait in `begin_login` try again.
    void set_login_state(login_state state);
    bool compare_exchange_login_state(login_state expected, login_state desired);
    bool is_logged_in() const noexcept { return login_state_.load() == login_state::logged_in; }
    // Waits, without holding a thread, while another login or logout of the session is in progress, then marks
    // one in progress. The mark lasts until the state is set again.
    boost::asio::awaitable<void> begin_login();

    user_info get_user() const;
    void set_user(user_info user);
    // The session's user takes a new locale; the login time stays.
    void set_language(std::string locale_id);
    void clear_user();
    // 100-ns ticks since 1970 of the last `set_user`; 0 when nobody is logged in.
    std::int64_t login_time() const noexcept { return login_time_.load(); }
    // Who the client is in audit records.
    records::caller_identity identity() const;

    // Logins and enrolments that wait for a second factor, under random ids that the client quotes with its code.
    // At most `max_pending_authentications` are kept before a new one (the oldest makes room); each expires after
    // five minutes and is dropped after five wrong codes.
    static constexpr std::size_t max_pending_authentications = pending_login_table::max_entries;
    iosdk::v2::guid add_pending_auth(std::shared_ptr<pending_authentication> pending);
    // The user of the waiting record, or the anonymous record; the record stays.
    user_info find_pending_auth(const iosdk::v2::guid& id) const;
    // Takes the record out for one attempt; empty when there is none (or it expired).
    std::shared_ptr<pending_authentication> take_pending_auth(const iosdk::v2::guid& id);
    // Puts a taken record back after a wrong code (which counts against it); a record not taken is ignored.
    void put_back_pending_auth(const iosdk::v2::guid& id, std::shared_ptr<pending_authentication> pending);
    void clear_pending_auth();
    enum class mfa_result { logged_in, wrong_code, invalid_session };
    // Checks `code` for the pending login `id`. `invalid_session` for an unknown, expired or used-up login
    // (the caller reports "invalid mfa session"); `wrong_code` keeps the login for another attempt; a
    // realm failure puts it back and propagates.
    boost::asio::awaitable<mfa_result> complete_mfa_login(iosdk::v2::guid id, std::string code);

    // Session refresh: completes when the client's last login or relogin is recent enough, else asks the
    // client once for a refresh and waits for it. Fails with generic error 7 when nobody is logged in and
    // 21 when the refresh is cancelled or times out.
    boost::asio::awaitable<void> await_fresh_session();
    boost::asio::awaitable<void> ensure_fresh_session() { return await_fresh_session(); }
    void complete_session_refresh();
    void cancel_session_refresh();
    // The next guarded command asks for a refresh (token login, impersonation, logout).
    void clear_session_refresh();
    void reset_session_refresh() { clear_session_refresh(); }
    std::chrono::seconds session_refresh_timeout() const;
    void set_session_refresh_timeout(std::chrono::seconds timeout);
    std::chrono::seconds session_refresh_interval() const { return session_refresh_timeout(); }
    void set_session_refresh_interval(std::chrono::seconds interval) { set_session_refresh_timeout(interval); }

    // Files opened by fs.open and stored queries of the db commands; handles are process-wide.
    std::uint64_t add_file(std::fstream stream) { return files_.add(std::move(stream)); }
    file_table::guard find_file(std::uint64_t handle) const { return files_.find(handle); }
    bool remove_file(std::uint64_t handle) { return files_.remove(handle); }
    // Queries are complete only where the db commands define them: these are instantiated there.
    template <class Query = kivoshell3::db::detail::stored_query>
    std::uint64_t add_query(Query query) {
        return query_table_of<Query>().add(std::move(query));
    }
    template <class Query = kivoshell3::db::detail::stored_query>
    typename handle_table<Query>::guard find_query(std::uint64_t handle) const {
        return query_table_of<Query>().find(handle);
    }
    template <class Query = kivoshell3::db::detail::stored_query>
    bool remove_query(std::uint64_t handle) {
        return query_table_of<Query>().remove(handle);
    }
    query_table& queries() noexcept { return queries_; }

    // State that a command area keeps per client (its item subscriptions, for instance), made by `make` on first
    // use under `key` and destroyed with the client, before its connection.
    std::shared_ptr<void> attachment(const void* key, const std::function<std::shared_ptr<void>()>& make);

private:
    friend class connection;
    template <class Query>
    handle_table<Query>& query_table_of() const {
        static_assert(std::is_same_v<Query, kivoshell3::db::detail::stored_query>);
        return const_cast<query_table&>(queries_);
    }
    void send_error_notification(int value, std::string_view text);
    // Writes the one "disconnect" record of this client.
    void record_disconnect();
    void wake_login_waiters();

    std::shared_ptr<const client_environment> environment_;
    std::atomic<bool> disconnect_recorded_{false};
    std::shared_ptr<client_message_receiver> server_api_;
    connection connection_;
    mutable std::mutex user_mutex_;
    user_info user_;
    std::atomic<std::int64_t> login_time_{0};
    const bool server_client_;
    std::atomic<bool> trusted_;
    mutable std::recursive_mutex project_mutex_;
    std::weak_ptr<client_project> project_;
    bool bound_ = false;
    std::atomic<login_state> login_state_{login_state::logged_out};
    std::mutex attachments_mutex_;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments_;
    // Logins that wait in `begin_login` while another is in progress.
    using gate_promise = utils::awaitable_promise<void>;
    std::mutex gate_mutex_;
    std::vector<std::shared_ptr<gate_promise>> gate_waiters_;

    mutable pending_login_table pending_logins_;

    mutable std::mutex refresh_mutex_;
    // No refresh yet is its own state: the steady clock starts at boot, so a zero would count as fresh.
    std::optional<std::chrono::steady_clock::time_point> last_session_refresh_;
    bool refresh_pending_ = false;
    std::vector<utils::awaitable_promise<void>> refresh_waiters_;
    std::unique_ptr<boost::asio::steady_timer> refresh_timer_;
    std::chrono::seconds session_refresh_timeout_;

    file_table files_;
    query_table queries_;
    web::server::async_rate_limiter message_limiter_;
};

}  // namespace lumo::kivo
