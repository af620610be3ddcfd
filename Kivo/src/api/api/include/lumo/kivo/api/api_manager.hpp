#pragma once

// The API manager: one client text message in, one command call out.
//
// A message is parsed, read as a request frame, routed (a server-level request may name a project by
// "target"), resolved in the command tree with the client's groups, checked (login, project initialisation,
// running jobs) and started as a coroutine on the pool. Every answer goes back to the client as a response
// frame. One manager serves the server, one each loaded project.

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api/node.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/async/awaitable_promise.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo::api {

namespace detail {

// The request as read from JSON.
struct extended_request_frame {
    std::optional<std::uint64_t> id;
    std::string cmd;
    lumo::json data;
    std::optional<std::string> target;
};

}  // namespace detail

// Deepest nesting of arrays and objects a request may have: deeper texts are refused as unparsable before
// their values are built (a deep enough text would otherwise exhaust a pool thread's stack).
inline constexpr std::size_t max_request_depth = 512;

// Parses one request text with the JSON library's default rules and the depth limit above; throws the
// library's parse error for text that is not JSON or nests too deep.
lumo::json parse_request_text(const char* text, std::size_t size);

class api_manager final : public client_message_receiver, public std::enable_shared_from_this<api_manager> {
public:
    // Looks a loaded project up by its exact name (the server manager's routing by "target").
    using project_finder = std::function<std::shared_ptr<project_services>(std::string_view name)>;

    // The server's manager.
    api_manager(std::shared_ptr<spdlog::logger> logger, boost::asio::any_io_executor executor,
                project_finder find_project);
    // A project's manager; it keeps only a weak reference to its project.
    api_manager(std::shared_ptr<spdlog::logger> logger, boost::asio::any_io_executor executor,
                const std::shared_ptr<project_services>& project);
    api_manager(const api_manager&) = delete;
    api_manager& operator=(const api_manager&) = delete;
    ~api_manager() override;

    api_tree& tree() noexcept { return tree_; }
    const api_tree& tree() const noexcept { return tree_; }
    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return logger_; }
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // One text message of `client`. Text that is not JSON and frames that cannot be read throw.
    void on_message(const char* text, std::size_t size, const std::shared_ptr<client_context>& client) override;
    void handle_request(lumo::json&& request, const std::shared_ptr<client_context>& client);
    // Reads the frame, taking "data" out of `request`; throws `exception_with_context`.
    static detail::extended_request_frame parse_request_frame(lumo::json& request);
    void dispatch(request_context& context, detail::extended_request_frame& frame,
                  const std::shared_ptr<client_context>& client, bool routed);

    std::error_code begin_job();
    void end_job();
    // Number of running jobs (bits 0 to 30 of the counter).
    std::int32_t active_jobs() const noexcept;
    bool closed() const noexcept;

    // Closes the manager for good (later jobs get 11 "project gone"), abandons the readiness waits of
    // iterative commands, and blocks until the last running job has ended. Call it off the pool: the jobs it
    // waits for need pool threads. A second call returns at once.
    void shutdown();
    // The closing half of `shutdown`: the future becomes ready when the last job has ended.
    std::shared_future<void> close();
    // `shutdown` for a caller on the pool (a command that stops a project): closes the manager and completes
    // when the last job has ended, without holding a pool thread meanwhile.
    boost::asio::awaitable<void> async_shutdown();

private:
    class ready_wait;

    static boost::asio::awaitable<void> run_command(std::shared_ptr<api_manager> self, weak_request_context context,
                                                    std::shared_ptr<node> command, std::any parameter);
    static boost::asio::awaitable<void> invoke_command(const std::shared_ptr<api_manager>& self,
                                                       const weak_request_context& context,
                                                       const std::shared_ptr<node>& command, std::any& parameter,
                                                       std::any& state, command_result& result);
    static boost::asio::awaitable<void> wait_for_client_ready(const std::shared_ptr<api_manager>& self,
                                                              std::shared_ptr<client_context> client);
    void finish_job(std::exception_ptr exception);
    void answer(const request_context& context, std::error_code error) const;
    void signal_shutdown();

    std::shared_ptr<spdlog::logger> logger_;
    boost::asio::any_io_executor executor_;
    api_tree tree_;
    project_finder find_project_;
    std::optional<std::weak_ptr<project_services>> project_;
    alignas(64) std::atomic<std::int32_t> jobs_{0};
    alignas(64) std::promise<void> shutdown_signal_;
    std::shared_future<void> shutdown_done_;
    std::mutex waits_mutex_;
    std::vector<std::weak_ptr<ready_wait>> waits_;
    bool jobs_done_ = false;
    std::vector<utils::awaitable_promise<void>> shutdown_waiters_;
};

}  // namespace lumo::kivo::api
