#include <lumo/kivo/websocket/client_context.hpp>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/websocket/client_notifications.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

namespace {

std::atomic<std::uint64_t> next_file_handle{1};
std::atomic<std::uint64_t> next_query_handle{1};

std::int64_t now_ticks() noexcept {
    // 100-ns ticks since 1970.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

const std::shared_ptr<const client_environment>& default_environment() {
    static const auto environment = std::make_shared<const client_environment>();
    return environment;
}

std::shared_ptr<const client_environment> environment_or_default(std::shared_ptr<const client_environment> e) {
    return e ? std::move(e) : default_environment();
}

client_options options_with_limit(std::size_t limit) {
    client_options options;
    options.queue_limit = limit;
    return options;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

bool is_trusted_client(const boost::asio::ip::address& address,
                       const std::vector<lumo::utils::address_range>& networks) {
    return lumo::utils::is_address_in_ranges(networks.begin(), networks.end(), address);
}

// ---- connection record ----

client_context::connection::connection(client_context& owner, boost::asio::ip::tcp::endpoint remote, std::size_t limit,
                                       std::size_t byte_limit)
    : owner_(owner),
      client_id_(iosdk::v2::guid::make_random()),
      remote_(std::move(remote)),
      limit_(limit),
      byte_limit_(byte_limit),
      created_(now_ticks()) {}

void client_context::connection::wake_writer() {
    owner_.write_gate.drain();
    std::shared_ptr<const std::function<void()>> wakeup;
    {
        std::lock_guard lock(mutex_);
        wakeup = writer_wakeup_;
    }
    if (wakeup && *wakeup) (*wakeup)();
}

void client_context::connection::send(std::string message) {
    std::size_t overflow_bytes = 0;
    if (connected_.load()) {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + message.size() > byte_limit_) {
            overflow_bytes = queued_bytes_ + message.size();
        } else {
            queued_bytes_ += message.size();
            queue_.push_back(std::move(message));
        }
    }
    if (overflow_bytes != 0) {
        close_for(true, overflow_bytes);
        return;
    }
    wake_writer();
}

void client_context::connection::add_pending_value(std::shared_ptr<client_value> item) {
    if (item && connected_.load()) {
        std::lock_guard lock(mutex_);
        pending_values_.insert(std::move(item));
    }
    wake_writer();
}

bool client_context::connection::pop(std::string& message) {
    std::vector<std::shared_ptr<client_value>> taken;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!connected_.load()) return false;
            if (!queue_.empty()) {
                message = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= message.size();
                taken.clear();
            } else {
                if (pending_values_.empty()) return false;
                taken.reserve(batch);
                while (taken.size() < batch && !pending_values_.empty())
                    taken.push_back(std::move(pending_values_.extract(pending_values_.begin()).value()));
            }
        }
        if (taken.empty()) break;
        // The values are read now, outside the lock, so an item changed many times goes out with its latest.
        lumo::json data = lumo::json::object();
        for (const auto& item : taken)
            if (item->readable_by(owner_)) data[item->alias()] = item->value();
        taken.clear();
        // Every taken item lost its read access: nothing to send for them, look further.
        if (data.empty()) continue;
        lumo::json frame = lumo::json::object();
        frame["cmd"] = "io.values";
        frame["data"] = std::move(data);
        message = frame.dump(-1, ' ', false, lumo::json::error_handler_t::replace);
        break;
    }
    owner_.read_gate.drain();
    return true;
}

void client_context::connection::write_done() { owner_.read_gate.drain(); }

void client_context::connection::close() { close_for(false, 0); }

void client_context::connection::close_for(bool overflow, std::size_t bytes) {
    const auto& environment = owner_.environment_;
    if (environment->remove_client) environment->remove_client(&owner_);
    const bool first = connected_.exchange(false);
    if (first) {
        if (overflow && environment->logger)
            environment->logger->warn(
                "Outgoing queue of client exceeded its limit; the client is closed.\n  endpoint(): {}:{}\n  "
                "bytes(): {}\n  limit(): {}",
                remote_.address().to_string(), remote_.port(), bytes, byte_limit_);
        owner_.record_disconnect();
    }
    std::shared_ptr<web::server::ws::session_base_interface> session;
    std::deque<std::string> dropped_texts;
    std::set<std::shared_ptr<client_value>, by_identity> dropped_values;
    {
        std::lock_guard lock(mutex_);
        session = session_.lock();
        // Nothing is taken any more: the memory goes now, not with the last reference to the client, and
        // the items are released outside the lock.
        dropped_texts.swap(queue_);
        dropped_values.swap(pending_values_);
        queued_bytes_ = 0;
    }
    if (session) session->close();
    wake_writer();
    owner_.read_gate.drain();
}

void client_context::connection::drop_ready_callbacks() { owner_.read_gate.clear(); }

std::size_t client_context::connection::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + pending_values_.size();
}

bool client_context::connection::has_pending() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || !pending_values_.empty();
}

void client_context::connection::set_session(std::weak_ptr<web::server::ws::session_base_interface> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

void client_context::connection::set_writer_wakeup(std::function<void()> wakeup) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(wakeup));
    std::lock_guard lock(mutex_);
    writer_wakeup_ = std::move(shared);
}

void client_context::connection::call_when_ready(std::function<void()> callback) {
    owner_.read_gate.post(std::move(callback));
}

// ---- client context ----

client_context::client_context(std::shared_ptr<client_message_receiver> server_api, std::size_t queue_limit)
    : client_context(std::move(server_api), options_with_limit(queue_limit)) {}

client_context::client_context(std::shared_ptr<client_message_receiver> server_api,
                               const std::shared_ptr<client_project>& project, std::size_t queue_limit)
    : client_context(std::move(server_api), project, options_with_limit(queue_limit)) {}

client_context::client_context(std::shared_ptr<client_message_receiver> server_api, client_options options)
    : environment_(environment_or_default(std::move(options.environment))),
      server_api_(std::move(server_api)),
      connection_(*this, options.remote_endpoint, options.queue_limit, environment_->queue_byte_limit),
      server_client_(true),
      trusted_(false),
      session_refresh_timeout_(environment_->session_refresh_timeout),
      files_(next_file_handle),
      queries_(next_query_handle),
      message_limiter_(environment_->message_limit) {}

client_context::client_context(std::shared_ptr<client_message_receiver> server_api,
                               const std::shared_ptr<client_project>& project, client_options options)
    : environment_(environment_or_default(std::move(options.environment))),
      server_api_(std::move(server_api)),
      connection_(*this, options.remote_endpoint, options.queue_limit, environment_->queue_byte_limit),
      server_client_(false),
      trusted_(options.trusted),
      project_(project),
      bound_(true),
      session_refresh_timeout_(environment_->session_refresh_timeout),
      files_(next_file_handle),
      queries_(next_query_handle),
      message_limiter_(environment_->message_limit) {}

client_context::~client_context() {
    connection_.close();
    // Parked tasks hold nothing of this client that they could run against.
    write_gate.clear();
    read_gate.clear();
}

void client_context::on_message(std::string_view text) {
    try {
        if (is_bound()) {
            const auto bound = project();
            if (!bound) return;  // the project went away: its clients get no answers
            const auto receiver = bound->message_receiver();
            if (!receiver) return;
            receiver->on_message(text.data(), text.size(), shared_from_this());
        } else if (server_api_) {
            server_api_->on_message(text.data(), text.size(), shared_from_this());
        }
    } catch (const nlohmann::detail::parse_error& e) {
        send_error_notification(static_cast<int>(api::generic_errc::parser_error), e.what());
    } catch (const std::exception& e) {
        send_error_notification(static_cast<int>(api::generic_errc::exception), e.what());
    }
}

void client_context::on_binary_message(std::string_view) { on_disconnect(); }

void client_context::on_disconnect() { connection_.close(); }

void client_context::record_disconnect() {
    if (disconnect_recorded_.exchange(true)) return;
    std::shared_ptr<records::record_sink> sink;
    if (const auto bound = project()) sink = bound->audit_records();
    if (!sink) sink = environment_->audit_records;
    if (!sink) return;
    try {
        const auto caller = identity();
        records::create_log_record(sink, records::severity::info, "user", "disconnect", &caller, nullptr);
    } catch (const std::exception& e) {
        // A failing store must not keep the client from ending.
        if (environment_->logger)
            environment_->logger->error("Failed to write the disconnect record.\n  what(): {}", e.what());
    }
}

records::caller_identity client_context::identity() const {
    records::caller_identity caller;
    const auto user = get_user();
    if (user.is_authenticated()) caller.user = user.username;
    caller.endpoint = endpoint_text(connection_.remote_endpoint());
    caller.trusted = trusted_;
    return caller;
}

void client_context::send_error_notification(int value, std::string_view text) {
    auto frame_text = [](int errc, std::string_view what) {
        lumo::json frame = lumo::json::object();
        frame["cmd"] = "error.notify";
        frame["data"] = std::string(what);
        frame["error"] = lumo::json::object({{"category", api::generic_error_category().name()},
                                             {"errc", errc},
                                             {"message", api::generic_error_message(errc)}});
        // Texts of exceptions need not be UTF-8; they are passed on with invalid bytes replaced.
        return frame.dump(-1, ' ', false, lumo::json::error_handler_t::replace);
    };
    try {
        connection_.send(frame_text(value, text));
    } catch (const std::exception& e) {
        connection_.send(frame_text(static_cast<int>(api::generic_errc::exception), e.what()));
    }
}

std::shared_ptr<client_project> client_context::project() const {
    std::lock_guard lock(project_mutex_);
    return project_.lock();
}

bool client_context::is_bound() const {
    std::lock_guard lock(project_mutex_);
    return bound_;
}

void client_context::bind_project(const std::shared_ptr<client_project>& project) {
    std::lock_guard lock(project_mutex_);
    project_ = project;
    bound_ = true;
}

bool client_context::is_local() const noexcept {
    const auto address = connection_.remote_endpoint().address();
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

user_info client_context::get_user() const {
    std::lock_guard lock(user_mutex_);
    return user_;
}

void client_context::set_user(user_info user) {
    {
        std::lock_guard lock(user_mutex_);
        user_ = std::move(user);
    }
    login_time_.store(now_ticks());
}

void client_context::set_language(std::string locale_id) {
    std::lock_guard lock(user_mutex_);
    user_.locale_id = std::move(locale_id);
}

void client_context::clear_user() {
    {
        std::lock_guard lock(user_mutex_);
        user_ = user_info{};
    }
    login_time_.store(0);
}

// ---- pending second factors ----

iosdk::v2::guid client_context::add_pending_auth(std::shared_ptr<pending_authentication> pending) {
    return pending_logins_.add(std::move(pending));
}

user_info client_context::find_pending_auth(const iosdk::v2::guid& id) const { return pending_logins_.find_user(id); }

std::shared_ptr<pending_authentication> client_context::take_pending_auth(const iosdk::v2::guid& id) {
    return pending_logins_.take(id);
}

void client_context::put_back_pending_auth(const iosdk::v2::guid& id, std::shared_ptr<pending_authentication> pending) {
    pending_logins_.put_back(id, std::move(pending), true);
}

void client_context::clear_pending_auth() { pending_logins_.clear(); }

boost::asio::awaitable<client_context::mfa_result> client_context::complete_mfa_login(iosdk::v2::guid id,
                                                                                      std::string code) {
    const auto self = shared_from_this();
    auto taken = pending_logins_.take(id);
    auto login = std::dynamic_pointer_cast<pending_second_factor>(taken);
    if (!login) {
        // A record that checks no code here stays for its own command.
        pending_logins_.put_back(id, std::move(taken), false);
        co_return mfa_result::invalid_session;
    }
    taken.reset();
    if (!login->usable()) {
        pending_logins_.put_back(id, nullptr, false);
        co_return mfa_result::invalid_session;
    }
    try {
        co_await login->verify(std::move(code));
    } catch (...) {
        pending_logins_.put_back(id, std::move(login), false);
        throw;
    }
    if (!login->verified()) {
        pending_logins_.put_back(id, std::move(login), true);
        co_return mfa_result::wrong_code;
    }
    pending_logins_.put_back(id, nullptr, false);  // forgets the attempt; the login is used up
    if (!compare_exchange_login_state(login_state::mfa_pending, login_state::in_progress))
        co_return mfa_result::logged_in;
    user_info user;
    try {
        user = co_await login->logged_in_user();
    } catch (...) {
        // A later login waits while the state is in progress: it must not stay so.
        set_login_state(login_state::logged_out);
        throw;
    }
    set_user(std::move(user));
    set_login_state(login_state::logged_in);
    co_return mfa_result::logged_in;
}

// ---- session refresh ----

boost::asio::awaitable<void> client_context::await_fresh_session() {
    auto self = shared_from_this();
    const auto executor = co_await boost::asio::this_coro::executor;
    utils::awaitable_future<void> future;
    bool request = false;
    std::chrono::seconds timeout{};
    {
        std::lock_guard lock(refresh_mutex_);
        timeout = session_refresh_timeout_;
        const auto now = std::chrono::steady_clock::now();
        if (!is_logged_in()) throw std::system_error(api::make_error_code(api::generic_errc::session_required));
        if (last_session_refresh_ && *last_session_refresh_ + session_refresh_timeout_ >= now) co_return;
        if (!refresh_pending_) {
            refresh_pending_ = true;
            request = true;
            if (refresh_timer_) refresh_timer_->cancel();
            refresh_timer_ = std::make_unique<boost::asio::steady_timer>(executor);
            refresh_timer_->expires_at(now + session_refresh_timeout_);
            refresh_timer_->async_wait([weak = std::weak_ptr<client_context>(self),
                                        logger = environment_->logger](const boost::system::error_code& ec) {
                const auto client = weak.lock();
                if (ec) {
                    if (logger)
                        logger->trace("Session refresh timer got cancelled: {}:{} {}", ec.category().name(), ec.value(),
                                      ec.message());
                    return;
                }
                if (!client) {
                    if (logger) logger->trace("Session refresh timer expired but client_context no longer valid.");
                    return;
                }
                if (logger) logger->debug("Session refresh timer expired.");
                client->cancel_session_refresh();
            });
        }
        refresh_waiters_.emplace_back();
        future = refresh_waiters_.back().get_future();
    }
    if (request) {
        send_notification(*this, client_notification_type::session_refresh_request, client_notification_origin::user,
                          lumo::json::object({{"timeout", static_cast<std::int64_t>(timeout.count()) * 1000}}));
    }
    self.reset();
    co_await future.async_wait();
}

void client_context::complete_session_refresh() {
    std::vector<utils::awaitable_promise<void>> waiters;
    std::unique_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(refresh_mutex_);
        waiters.swap(refresh_waiters_);
        refresh_pending_ = false;
        last_session_refresh_ = std::chrono::steady_clock::now();
        timer = std::move(refresh_timer_);
    }
    if (timer) timer->cancel();
    for (auto& waiter : waiters) waiter.set_value();
}

void client_context::cancel_session_refresh() {
    std::vector<utils::awaitable_promise<void>> waiters;
    std::unique_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(refresh_mutex_);
        waiters.swap(refresh_waiters_);
        refresh_pending_ = false;
        timer = std::move(refresh_timer_);
    }
    if (timer) timer->cancel();
    for (auto& waiter : waiters)
        waiter.set_exception(std::system_error(api::make_error_code(api::generic_errc::session_refresh_required)));
}

std::chrono::seconds client_context::session_refresh_timeout() const {
    std::lock_guard lock(refresh_mutex_);
    return session_refresh_timeout_;
}

void client_context::set_session_refresh_timeout(std::chrono::seconds timeout) {
    std::lock_guard lock(refresh_mutex_);
    session_refresh_timeout_ = timeout;
}

void client_context::clear_session_refresh() {
    std::lock_guard lock(refresh_mutex_);
    last_session_refresh_.reset();
}

std::shared_ptr<void> client_context::attachment(const void* key, const std::function<std::shared_ptr<void>()>& make) {
    std::lock_guard lock(attachments_mutex_);
    for (const auto& [k, state] : attachments_)
        if (k == key) return state;
    auto state = make();
    attachments_.emplace_back(key, state);
    return state;
}

// ---- login state and its gate ----

void client_context::wake_login_waiters() {
    std::vector<std::shared_ptr<gate_promise>> waiters;
    {
        std::lock_guard lock(gate_mutex_);
        waiters.swap(gate_waiters_);
    }
    for (auto& waiter : waiters) {
        try {
            waiter->set_value();
        } catch (const utils::promise_exception&) {
            // settled already
        }
    }
}

void client_context::set_login_state(login_state state) {
    const login_state old = login_state_.exchange(state);
    if (old == login_state::in_progress && state != login_state::in_progress) wake_login_waiters();
}

bool client_context::compare_exchange_login_state(login_state expected, login_state desired) {
    if (!login_state_.compare_exchange_strong(expected, desired)) return false;
    if (expected == login_state::in_progress && desired != login_state::in_progress) wake_login_waiters();
    return true;
}

boost::asio::awaitable<void> client_context::begin_login() {
    for (;;) {
        utils::awaitable_future<void> future;
        {
            // The state is read and the waiter registered under the gate's lock; whoever leaves in_progress
            // stores the state first and then takes the waiters under the same lock, so no wake-up is lost.
            std::lock_guard lock(gate_mutex_);
            login_state seen = login_state_.load();
            if (seen != login_state::in_progress) {
                if (login_state_.compare_exchange_strong(seen, login_state::in_progress)) co_return;
                continue;
            }
            auto waiter = std::make_shared<gate_promise>();
            future = waiter->get_future();
            gate_waiters_.push_back(std::move(waiter));
        }
        co_await future.async_wait();
    }
}

}  // namespace lumo::kivo
