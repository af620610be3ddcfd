#pragma once

// What a command works with: the request it serves, the result it fills and the project behind it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>

#include <lumo/kivo/config_report/config_report.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/serialization/json.hpp>
#include <lumo/utils/serialization/writer.hpp>

namespace lumo::kivo::api {

class api_manager;

// A loaded project as the API framework and the command handlers see it. The project implements it.
class project_services : public client_project {
public:
    // While true, only nodes with `allowed_during_init` run.
    virtual bool in_initialization() const = 0;
    virtual const std::string& name() const = 0;
    // Loaded by the workspace manager as a designer's working copy rather than by the server.
    virtual bool is_workspace() const = 0;
    // The project's API manager; empty before it is set up.
    virtual std::shared_ptr<api_manager> api() const = 0;

    std::shared_ptr<client_message_receiver> message_receiver() const override;
};

// Parameter type of commands without parameters: "data" must be null or an empty object.
struct no_param_t {};
// Result type of commands without a result: written as an empty object.
struct no_result_t {};

lumo::serialization::read_status deserialize(const lumo::json& j, no_param_t& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, no_result_t);

enum class result_kind : std::int32_t { none = 0, fragment = 1, complete = 2 };

// A command's result, type-erased; writes itself as the "data" of the response.
class call_result_value {
public:
    virtual ~call_result_value() = default;
    virtual void to_json(lumo::json& data) const = 0;
};

template <class R>
class basic_call_result_value final : public call_result_value {
public:
    explicit basic_call_result_value(R value) : value(std::move(value)) {}
    void to_json(lumo::json& data) const override {
        using lumo::serialization::to_json;
        to_json(data, value);
    }
    R value;
};

struct command_result {
    result_kind kind = result_kind::none;
    error_code error;
    std::unique_ptr<call_result_value> value;

    command_result() = default;
    // A complete answer carrying the error alone.
    explicit command_result(error_code e) : kind(result_kind::complete), error(std::move(e)) {}
    explicit command_result(std::error_code e) : kind(result_kind::complete), error(e) {}

    void reset() {
        kind = result_kind::none;
        error.clear();
        value.reset();
    }
};

// True when `e` holds an error whose value is not 0.
bool failed(const error_code& e) noexcept;
// The JSON form of an error: null for none or value 0; else "errc", "category", "message" (and
// "diagnostics" for an SDK error).
lumo::json to_json(const error_code& e);

// The state of one request while it is dispatched and while one iteration of its command runs.
struct request_context {
    std::string cmd;
    std::uint64_t id = 0;
    std::shared_ptr<client_context> client;
    std::shared_ptr<project_services> project;

    // Writes and sends one response frame; nothing for kind `none` or without a client.
    void send_response(const command_result& result) const;
};

// The text of the response frame for a request and a result.
std::string response_frame_text(std::uint64_t id, std::string_view cmd, const command_result& result);

// What a running command keeps between iterations: the client and the project may go away meanwhile.
struct weak_request_context {
    std::string cmd;
    std::uint64_t id = 0;
    std::weak_ptr<client_context> client;
    std::optional<std::weak_ptr<project_services>> project;

    weak_request_context() = default;
    explicit weak_request_context(const request_context& context);

    // Shared references again; `error` becomes 10 "client gone" or 11 "project gone" (11 wins).
    request_context lock(std::error_code& error) const;
};

}  // namespace lumo::kivo::api
