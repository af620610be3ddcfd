#pragma once

// The server-side state of one connected WebSocket client.
//
// The session hands every text message of the client to `on_message`, which passes it to the API manager
// of the project the client is bound to, or to the server's. Answers and notifications go out through the
// client's connection record: `connection::send` queues a text, the session's writer takes it with `pop`
// and reports the end of the write with `write_done`. Commands that send many partial answers ask
// `call_when_ready` to be called back once the client can take another message.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/user_records/user_info.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>
#include <lumo/utils/crypto/guid.hpp>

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
};

// A login or an enrolment that waits for its second factor. The authentication area keeps its own record in it;
// the session only holds it under an id until the code arrives.
class pending_authentication {
public:
    virtual ~pending_authentication() = default;
    virtual const user_info& pending_user() const = 0;
};

class client_context : public std::enable_shared_from_this<client_context> {
public:
    // Waiting authentications kept per session; the oldest go first beyond this.
    static constexpr std::size_t max_pending_authentications = 10;

    enum class login_state : std::int32_t { logged_out = 0, in_progress = 1, mfa_pending = 2, logged_in = 3 };

    // The client's outgoing queue and the readiness callbacks that wait for room in it.
    class connection {
    public:
        // Messages queued plus in writing at which the client counts as busy.
        static constexpr std::size_t default_limit = 1024;

        explicit connection(std::size_t limit = default_limit) : limit_(limit) {}
        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;

        // Queues the text while the client is connected (dropped otherwise); in every case wakes the writer.
        void send(std::string message);

        // Session side: takes the oldest queued text; it counts as in writing until `write_done`.
        bool pop(std::string& message);
        // Session side: the write of a popped text ended; runs readiness callbacks that now fit.
        void write_done();
        // The client is gone: the queue is emptied, later sends are dropped, stored callbacks run.
        void close();
        // Drops the stored readiness callbacks without running them (the session is torn down).
        void drop_ready_callbacks();

        bool connected() const;
        std::size_t pending() const;
        // Called (without a lock held) whenever a send wants the writer to look at the queue.
        void set_writer_wakeup(std::function<void()> wakeup);

        // Runs `callback` at once when the client can take another message, else stores it; stored
        // callbacks run oldest first when the writer or the close finds room again.
        void call_when_ready(std::function<void()> callback);

    private:
        bool ready_locked() const noexcept { return !connected_ || queue_.size() + in_writing_ < limit_; }
        void run_ready_callbacks();

        mutable std::mutex mutex_;
        std::size_t limit_;
        std::deque<std::string> queue_;
        std::size_t in_writing_ = 0;
        bool connected_ = true;
        std::deque<std::function<void()>> ready_callbacks_;
        // Shared so that a send copies it without allocating.
        std::shared_ptr<const std::function<void()>> writer_wakeup_;
    };

    // A client of the server's own endpoint: its messages go to `server_api`.
    explicit client_context(std::shared_ptr<client_message_receiver> server_api,
                            std::size_t queue_limit = connection::default_limit);
    // A client bound to `project`.
    client_context(std::shared_ptr<client_message_receiver> server_api, const std::shared_ptr<client_project>& project,
                   std::size_t queue_limit = connection::default_limit);
    client_context(const client_context&) = delete;
    client_context& operator=(const client_context&) = delete;
    virtual ~client_context();

    // One complete text message of the client.
    void on_message(std::string_view text);

    connection& get_connection() noexcept { return connection_; }
    void call_when_ready(std::function<void()> callback) { connection_.call_when_ready(std::move(callback)); }

    std::shared_ptr<client_project> project() const;
    bool is_bound() const;
    void bind_project(const std::shared_ptr<client_project>& project);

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
    void clear_user();

    // State that a command area keeps per client (its item subscriptions, for instance), made by `make` on first
    // use under `key` and destroyed with the client, before its connection.
    std::shared_ptr<void> attachment(const void* key, const std::function<std::shared_ptr<void>()>& make);
    // Whether the client's address lies in a trusted network; fixed when the session is made.
    bool is_trusted() const noexcept { return trusted_.load(); }
    void set_trusted(bool trusted) noexcept { trusted_.store(trusted); }

    // Waiting authentications, keyed by a random id that the client quotes with its code.
    iosdk::v2::guid add_pending_auth(std::shared_ptr<pending_authentication> pending);
    // The user of the waiting record, or the anonymous record; the record stays.
    user_info find_pending_auth(const iosdk::v2::guid& id) const;
    // Takes the record out of the table; empty when there is none.
    std::shared_ptr<pending_authentication> take_pending_auth(const iosdk::v2::guid& id);
    void put_back_pending_auth(const iosdk::v2::guid& id, std::shared_ptr<pending_authentication> pending);
    void clear_pending_auth();

    // Freshness of the login: commands that change the second factor need a recently confirmed login.
    std::chrono::seconds session_refresh_interval() const;
    void set_session_refresh_interval(std::chrono::seconds interval);
    // Continues at once while the last confirmed login is recent enough (or nobody is logged in); otherwise asks the
    // client once per waiting period with "session_refresh_request" and waits for `complete_session_refresh`
    // (continues) or `cancel_session_refresh` (fails with "session refresh required").
    boost::asio::awaitable<void> ensure_fresh_session();
    void complete_session_refresh();
    void cancel_session_refresh();
    void reset_session_refresh();

private:
    void send_error_notification(int value, std::string_view text);

    std::shared_ptr<client_message_receiver> server_api_;
    connection connection_;
    mutable std::mutex user_mutex_;
    user_info user_;
    mutable std::recursive_mutex project_mutex_;
    std::weak_ptr<client_project> project_;
    bool bound_ = false;
    std::atomic<login_state> login_state_{login_state::logged_out};
    std::mutex attachments_mutex_;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments_;
    std::atomic<bool> trusted_{false};

    using gate_promise = utils::awaitable_promise<void>;
    std::mutex gate_mutex_;
    std::vector<std::shared_ptr<gate_promise>> gate_waiters_;

    mutable std::mutex pending_mutex_;
    std::vector<std::pair<iosdk::v2::guid, std::shared_ptr<pending_authentication>>> pending_;  // oldest first

    mutable std::mutex refresh_mutex_;
    std::chrono::seconds refresh_interval_{300};
    std::chrono::steady_clock::time_point last_confirmed_{};  // epoch: never confirmed
    bool refresh_requested_ = false;
    std::vector<std::shared_ptr<gate_promise>> refresh_waiters_;
};

}  // namespace lumo::kivo
