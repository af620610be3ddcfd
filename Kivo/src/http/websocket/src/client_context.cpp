#include <lumo/kivo/websocket/client_context.hpp>

#include <exception>
#include <utility>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

void client_context::connection::send(std::string message) {
    std::shared_ptr<const std::function<void()>> wakeup;
    {
        std::lock_guard lock(mutex_);
        if (connected_) queue_.push_back(std::move(message));
        wakeup = writer_wakeup_;
    }
    if (wakeup && *wakeup) (*wakeup)();
}

bool client_context::connection::pop(std::string& message) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    message = std::move(queue_.front());
    queue_.pop_front();
    ++in_writing_;
    return true;
}

void client_context::connection::write_done() {
    {
        std::lock_guard lock(mutex_);
        if (in_writing_ > 0) --in_writing_;
    }
    run_ready_callbacks();
}

void client_context::connection::close() {
    std::shared_ptr<const std::function<void()>> wakeup;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        queue_.clear();
        in_writing_ = 0;
        wakeup = writer_wakeup_;
    }
    run_ready_callbacks();
    // The writer finds the connection closed and ends the session (a project unload closes its clients this way).
    if (wakeup && *wakeup) (*wakeup)();
}

void client_context::connection::drop_ready_callbacks() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(ready_callbacks_);
    }
    // Destroyed here, after the lock: a callback's destruction may resume a waiting command.
}

bool client_context::connection::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::size_t client_context::connection::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + in_writing_;
}

void client_context::connection::set_writer_wakeup(std::function<void()> wakeup) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(wakeup));
    std::lock_guard lock(mutex_);
    writer_wakeup_ = std::move(shared);
}

void client_context::connection::call_when_ready(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!ready_locked() || !ready_callbacks_.empty()) {
            ready_callbacks_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

void client_context::connection::run_ready_callbacks() {
    // One callback at a time, without the lock: a callback may send, which takes the lock again.
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            if (ready_callbacks_.empty() || !ready_locked()) return;
            callback = std::move(ready_callbacks_.front());
            ready_callbacks_.pop_front();
        }
        callback();
    }
}

client_context::client_context(std::shared_ptr<client_message_receiver> server_api, std::size_t queue_limit)
    : server_api_(std::move(server_api)), connection_(queue_limit) {}

client_context::client_context(std::shared_ptr<client_message_receiver> server_api,
                               const std::shared_ptr<client_project>& project, std::size_t queue_limit)
    : server_api_(std::move(server_api)), connection_(queue_limit), project_(project), bound_(true) {}

client_context::~client_context() = default;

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

user_info client_context::get_user() const {
    std::lock_guard lock(user_mutex_);
    return user_;
}

void client_context::set_user(user_info user) {
    std::lock_guard lock(user_mutex_);
    user_ = std::move(user);
}

void client_context::clear_user() {
    std::lock_guard lock(user_mutex_);
    user_ = user_info{};
}

std::shared_ptr<void> client_context::attachment(const void* key, const std::function<std::shared_ptr<void>()>& make) {
    std::lock_guard lock(attachments_mutex_);
    for (const auto& [k, state] : attachments_)
        if (k == key) return state;
    auto state = make();
    attachments_.emplace_back(key, state);
    return state;
}

}  // namespace lumo::kivo
