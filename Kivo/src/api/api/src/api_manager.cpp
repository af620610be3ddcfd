#include <lumo/kivo/api/api_manager.hpp>

#include <climits>
#include <exception>
#include <ostream>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/detail/input/json_sax.hpp>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/config_report/config_report.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::api {

namespace ser = lumo::serialization;
namespace asio = boost::asio;

namespace {

constexpr std::int32_t closed_bit = INT32_MIN;
constexpr std::int32_t max_jobs = INT32_MAX;

// The library's DOM builder with a cap on nesting: an over-deep text stops the parse before its values exist.
class depth_limited_builder : public nlohmann::detail::json_sax_dom_parser<lumo::json> {
    using base = nlohmann::detail::json_sax_dom_parser<lumo::json>;

public:
    explicit depth_limited_builder(lumo::json& result) : base(result, true) {}

    bool start_object(std::size_t elements) { return enter() && base::start_object(elements); }
    bool end_object() {
        --depth_;
        return base::end_object();
    }
    bool start_array(std::size_t elements) { return enter() && base::start_array(elements); }
    bool end_array() {
        --depth_;
        return base::end_array();
    }
    bool too_deep() const noexcept { return too_deep_; }

private:
    bool enter() noexcept {
        if (++depth_ > max_request_depth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

// The report of `exception` and the error it carries. The error reaches the client whatever the log level,
// so it is extracted even when the report itself would be dropped.
std::string report_exception(const spdlog::logger& logger, spdlog::level::level_enum level,
                             const std::exception_ptr& exception, error_code& extracted, exception_report_style style) {
    std::ostringstream out;
    print_exception(out, exception, &extracted, 0, style);
    if (!logger.should_log(level)) return {};
    return std::move(out).str();
}

}  // namespace

lumo::json parse_request_text(const char* text, std::size_t size) {
    lumo::json result;
    depth_limited_builder builder(result);
    const bool complete = lumo::json::sax_parse(text, text + size, &builder);
    if (!complete || builder.too_deep()) {
        throw lumo::json::parse_error::create(
            101, 0, "syntax error while parsing value - nesting deeper than " + std::to_string(max_request_depth),
            static_cast<const lumo::json*>(nullptr));
    }
    return result;
}

// One readiness wait of an iterative command. The client's stored callback resolves it; closing the
// manager abandons it, so a command never outlives its manager's shutdown while the client is stalled.
class api_manager::ready_wait {
public:
    utils::awaitable_future<void> start() {
        std::lock_guard lock(mutex_);
        promise_.emplace();
        return promise_->get_future();
    }
    void resolve() {
        std::optional<utils::awaitable_promise<void>> promise;
        {
            std::lock_guard lock(mutex_);
            promise.swap(promise_);
        }
        if (promise) promise->set_value();
    }
    void abandon() {
        std::optional<utils::awaitable_promise<void>> promise;
        {
            std::lock_guard lock(mutex_);
            promise.swap(promise_);
        }
        // Destroyed pending outside the lock: the waiter resumes with "Promise abandoned.".
    }

private:
    std::mutex mutex_;
    std::optional<utils::awaitable_promise<void>> promise_;
};

api_manager::api_manager(std::shared_ptr<spdlog::logger> logger, asio::any_io_executor executor,
                         project_finder find_project)
    : logger_(std::move(logger)),
      executor_(std::move(executor)),
      find_project_(std::move(find_project)),
      shutdown_done_(shutdown_signal_.get_future().share()) {}

api_manager::api_manager(std::shared_ptr<spdlog::logger> logger, asio::any_io_executor executor,
                         const std::shared_ptr<project_services>& project)
    : logger_(std::move(logger)),
      executor_(std::move(executor)),
      project_(std::weak_ptr<project_services>(project)),
      shutdown_done_(shutdown_signal_.get_future().share()) {}

api_manager::~api_manager() = default;

void api_manager::on_message(const char* text, std::size_t size, const std::shared_ptr<client_context>& client) {
    handle_request(parse_request_text(text, size), client);
}

detail::extended_request_frame api_manager::parse_request_frame(lumo::json& request) {
    using frame_type = detail::extended_request_frame;
    ser::deserialization_context ctx;
    auto fail = [&](ser::error_reason reason, std::string_view expected, std::exception_ptr exception) {
        ctx.push_error(reason, typeid(frame_type), expected, request.type_name(), std::move(exception));
        throw ser::exception_with_context(std::move(ctx));
    };
    frame_type frame;
    ser::error_reason reason = ser::error_reason::none;
    try {
        if (!request.is_object()) fail(ser::error_reason::invalid_type, ser::expected_names::object, nullptr);
        auto& members = request.get_ref<lumo::json::object_t&>();

        if (const auto it = members.find("id"); it != members.end() && !it->second.is_null()) {
            std::uint64_t id = 0;
            ser::deserialization_context scratch;
            const auto status = ser::deserialize(it->second, id, scratch);
            if (!status) {
                ctx.push_typed_member_error<std::optional<std::uint64_t>>(ser::error_reason::invalid_type, "id",
                                                                          ser::expected_names::unsigned_integer,
                                                                          it->second.type_name(), nullptr);
                reason = ser::error_reason::invalid_type;
            } else {
                frame.id = id;
            }
        }
        if (reason == ser::error_reason::none) {
            const auto it = members.find("cmd");
            if (it == members.end()) {
                ctx.push_typed_member_error<std::string>(ser::error_reason::missing_struct_member, "cmd", {}, {},
                                                         nullptr);
                reason = ser::error_reason::missing_struct_member;
            } else if (auto* cmd = it->second.get_ptr<lumo::json::string_t*>()) {
                frame.cmd = std::move(*cmd);
            } else {
                ctx.push_typed_member_error<std::string>(ser::error_reason::invalid_type, "cmd",
                                                         ser::expected_names::string, it->second.type_name(), nullptr);
                reason = ser::error_reason::invalid_type;
            }
        }
        if (reason == ser::error_reason::none) {
            const auto it = members.find("data");
            if (it == members.end()) {
                ctx.push_typed_member_error<lumo::json>(ser::error_reason::missing_struct_member, "data", {}, {},
                                                        nullptr);
                reason = ser::error_reason::missing_struct_member;
            } else {
                // Taken over, never copied: "data" may be large.
                frame.data = std::move(it->second);
            }
        }
        if (reason == ser::error_reason::none) {
            if (const auto it = members.find("target"); it != members.end() && !it->second.is_null()) {
                if (auto* target = it->second.get_ptr<lumo::json::string_t*>()) {
                    frame.target = std::move(*target);
                } else {
                    ctx.push_typed_member_error<std::optional<std::string>>(ser::error_reason::invalid_type, "target",
                                                                            ser::expected_names::string,
                                                                            it->second.type_name(), nullptr);
                    reason = ser::error_reason::invalid_type;
                }
            }
        }
    } catch (const ser::exception_with_context&) {
        throw;
    } catch (...) {
        ser::deserialization_context fresh;
        ctx = std::move(fresh);
        fail(ser::error_reason::exception, {}, std::current_exception());
    }
    if (reason != ser::error_reason::none) fail(reason, {}, nullptr);
    return frame;
}

void api_manager::handle_request(lumo::json&& request, const std::shared_ptr<client_context>& client) {
    auto frame = parse_request_frame(request);
    request_context context;
    context.cmd = frame.cmd;
    context.id = frame.id.value_or(0);
    context.client = client;

    if (project_) {
        // Throws std::bad_weak_ptr while the project is being destroyed.
        context.project = std::shared_ptr<project_services>(*project_);
        if (frame.target) return answer(context, make_error_code(generic_errc::system_context_required));
        return dispatch(context, frame, client, false);
    }
    if (frame.target) {
        if (!client || !client->is_logged_in()) return answer(context, make_error_code(generic_errc::access_denied));
        auto project = find_project_ ? find_project_(*frame.target) : nullptr;
        auto manager = project ? project->api() : nullptr;
        if (!manager) return answer(context, make_error_code(generic_errc::project_not_loaded));
        context.project = std::move(project);
        return manager->dispatch(context, frame, client, true);
    }
    dispatch(context, frame, client, false);
}

void api_manager::answer(const request_context& context, std::error_code error) const {
    context.send_response(command_result(error));
}

void api_manager::dispatch(request_context& context, detail::extended_request_frame& frame,
                           const std::shared_ptr<client_context>& client, bool /*routed*/) {
    const bool logged_in = client && client->is_logged_in();
    const bool initialising = context.project && context.project->in_initialization();

    // A routed request is checked against the project's tree with the client's groups as well: skipping the
    // check would open every project command to any logged-in server client.
    const command_path path(frame.cmd);
    std::error_code error;
    std::shared_ptr<node> command;
    {
        const user_info user = client ? client->get_user() : user_info{};
        command = tree_.resolve_checked(path.segments(), user.groups.data(), user.groups.size(), error);
    }
    if (error) return answer(context, error);
    if (!command) return answer(context, make_error_code(generic_errc::not_found));
    if (!logged_in && command->requires_login) return answer(context, make_error_code(generic_errc::session_required));
    if (initialising && !command->allowed_during_init)
        return answer(context, make_error_code(generic_errc::command_unavailable));
    if (const auto job = begin_job()) return answer(context, job);

    try {
        auto self = shared_from_this();
        std::any parameter;
        try {
            parameter = command->parse_parameter(std::move(frame.data));
        } catch (const ser::exception_with_context&) {
            error_code extracted;
            const auto report = report_exception(*logger_, spdlog::level::debug, std::current_exception(), extracted,
                                                 exception_report_style::details);
            logger_->debug("Client request is malformed.\n{}", report);
            context.send_response(command_result(std::move(extracted)));
            end_job();
            return;
        }
        asio::co_spawn(executor_,
                       run_command(self, weak_request_context(context), std::move(command), std::move(parameter)),
                       [self](std::exception_ptr exception) { self->finish_job(std::move(exception)); });
    } catch (...) {
        end_job();
        throw;
    }
}

asio::awaitable<void> api_manager::run_command(std::shared_ptr<api_manager> self, weak_request_context context,
                                               std::shared_ptr<node> command, std::any parameter) {
    command_result result;
    std::any state;
    for (;;) {
        // A real hop onto the pool: co_spawn may have started this coroutine inline on the caller's thread.
        co_await asio::post(self->executor_, asio::use_awaitable);
        co_await invoke_command(self, context, command, parameter, state, result);
        if (result.kind != result_kind::fragment) co_return;
        result.reset();

        auto client = context.client.lock();
        if (!client) co_return;
        try {
            co_await wait_for_client_ready(self, std::move(client));
        } catch (const utils::promise_abandoned_error&) {
            self->logger_->debug("Client disconnected before iterative API command was able to complete.\n  cmd(): {}",
                                 context.cmd);
            co_return;
        } catch (const std::exception&) {
            self->logger_->error(
                "Failed to wait for client to run next iteration of API command:\n{}\n  cmd(): {}",
                nested_exception_report{std::current_exception(), 0, nullptr, exception_report_style::caught},
                context.cmd);
            co_return;
        }
    }
}

asio::awaitable<void> api_manager::invoke_command(const std::shared_ptr<api_manager>& self,
                                                  const weak_request_context& weak,
                                                  const std::shared_ptr<node>& command, std::any& parameter,
                                                  std::any& state, command_result& result) {
    std::error_code lock_error;
    request_context context = weak.lock(lock_error);
    if (lock_error) {
        result = command_result(lock_error);
    } else if (command->requires_login && !context.client->is_logged_in()) {
        result = command_result(make_error_code(generic_errc::session_required));
    } else {
        std::exception_ptr failure;
        try {
            co_await command->call(context, parameter, result, state);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            error_code extracted;
            const auto report = report_exception(*self->logger_, spdlog::level::err, failure, extracted,
                                                 exception_report_style::caught);
            self->logger_->error("{}\n  cmd(): {}", report, context.cmd);
            if (!failed(extracted)) extracted = make_error_code(generic_errc::exception);
            result = command_result(std::move(extracted));
        }
    }

    if (failed(result.error) && !command->keeps_result_on_error) {
        context.send_response(command_result(result.error));
    } else {
        context.send_response(result);
    }
}

asio::awaitable<void> api_manager::wait_for_client_ready(const std::shared_ptr<api_manager>& self,
                                                         std::shared_ptr<client_context> client) {
    auto wait = std::make_shared<ready_wait>();
    auto future = wait->start();
    {
        std::lock_guard lock(self->waits_mutex_);
        std::erase_if(self->waits_, [](const std::weak_ptr<ready_wait>& w) { return w.expired(); });
        self->waits_.push_back(wait);
    }
    if (self->closed()) wait->abandon();
    client->call_when_ready([wait] { wait->resolve(); });
    // Neither is held across the wait: the client's stored callback is the wait's only owner, so a client
    // that goes away, or drops the callback unrun, ends the wait.
    wait.reset();
    client.reset();
    co_await future.async_wait(asio::use_awaitable);
}

void api_manager::finish_job(std::exception_ptr exception) {
    if (exception) {
        logger_->critical(
            "{}", nested_exception_report{std::move(exception), 0, nullptr, exception_report_style::worker_failure});
    }
    end_job();
}

std::error_code api_manager::begin_job() {
    std::int32_t value = jobs_.load();
    for (;;) {
        if (value < 0) return make_error_code(generic_errc::project_gone);
        if (value == max_jobs) return make_error_code(generic_errc::busy);
        if (jobs_.compare_exchange_weak(value, value + 1)) return {};
    }
}

void api_manager::end_job() {
    if (jobs_.fetch_sub(1) == (closed_bit | 1)) signal_shutdown();
}

void api_manager::signal_shutdown() {
    shutdown_signal_.set_value();
    std::vector<utils::awaitable_promise<void>> waiters;
    {
        std::lock_guard lock(waits_mutex_);
        jobs_done_ = true;
        waiters.swap(shutdown_waiters_);
    }
    for (auto& waiter : waiters) waiter.set_value();
}

asio::awaitable<void> api_manager::async_shutdown() {
    close();
    std::optional<utils::awaitable_future<void>> done;
    {
        std::lock_guard lock(waits_mutex_);
        if (!jobs_done_) done.emplace(shutdown_waiters_.emplace_back().get_future());
    }
    if (done) co_await done->async_wait(asio::use_awaitable);
}

std::int32_t api_manager::active_jobs() const noexcept { return jobs_.load() & max_jobs; }

bool api_manager::closed() const noexcept { return jobs_.load() < 0; }

std::shared_future<void> api_manager::close() {
    std::int32_t value = jobs_.load();
    for (;;) {
        if (value < 0) return shutdown_done_;
        if (jobs_.compare_exchange_weak(value, value | closed_bit)) break;
    }
    logger_->debug("Waiting for active jobs to complete...");
    std::vector<std::weak_ptr<ready_wait>> waits;
    {
        std::lock_guard lock(waits_mutex_);
        waits.swap(waits_);
    }
    for (const auto& weak : waits)
        if (auto wait = weak.lock()) wait->abandon();
    if (value == 0) signal_shutdown();
    return shutdown_done_;
}

void api_manager::shutdown() {
    if (closed()) return;
    close().wait();
}

}  // namespace lumo::kivo::api
