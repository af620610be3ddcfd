#pragma once

// Callable nodes: one command handler class bound into a command tree.
//
// A handler class H is a small copyable object (its handler context: the project, the application or
// both) with an operator() that runs the command. It may name its parameter and result types
// (`parameter_type`, default `no_param_t`; `result_type`, default `no_result_t`) and its operator() may take
// any of these forms; `make_handler_node<H>` adapts them all, so command areas never write adapters:
//
//   first argument      the request context (`const request_context&`) or the client (`client_context&`)
//   then                the parameter (`P`, `P&&` or `const P&`), left out when P is `no_param_t`
//   then, either        `R&` and an error out-parameter (`std::error_code&` or `lumo::kivo::error_code&`),
//                       optionally followed by the iteration state (`std::any&`), returning void;
//   or                  nothing more, returning R (or void when R is `no_result_t`)
//   and it returns      that value directly, or as `boost::asio::awaitable<...>` when it is a coroutine.
//
// A handler that keeps state between calls is bound as `generic_callable_node`: the node keeps one handler
// object for its whole life and calls it in place instead of copying it per call.

#include <any>
#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api/node.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::api {

namespace detail {

template <class H>
struct parameter_type_of {
    using type = no_param_t;
};
template <class H>
requires requires { typename H::parameter_type; }
struct parameter_type_of<H> {
    using type = typename H::parameter_type;
};
template <class H>
struct result_type_of {
    using type = no_result_t;
};
template <class H>
requires requires { typename H::result_type; }
struct result_type_of<H> {
    using type = typename H::result_type;
};

template <class H>
using parameter_of = typename parameter_type_of<H>::type;
template <class H>
using result_of = typename result_type_of<H>::type;

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

// Calls the handler with the leading arguments `lead...` and the first result form it accepts, awaiting the
// call when the handler is a coroutine. (No helper lambdas: a coroutine frame must not hold types without
// linkage.)
template <class H, class R, class... Lead>
boost::asio::awaitable<void> call_with_tail(H& handler, R& result, error_code& error, std::any& state, Lead&&... lead) {
    if constexpr (std::is_invocable_v<H&, Lead..., R&, error_code&, std::any&>) {
        if constexpr (is_awaitable<std::invoke_result_t<H&, Lead..., R&, error_code&, std::any&>>::value)
            co_await handler(std::forward<Lead>(lead)..., result, error, state);
        else
            handler(std::forward<Lead>(lead)..., result, error, state);
    } else if constexpr (std::is_invocable_v<H&, Lead..., R&, error_code&>) {
        if constexpr (is_awaitable<std::invoke_result_t<H&, Lead..., R&, error_code&>>::value)
            co_await handler(std::forward<Lead>(lead)..., result, error);
        else
            handler(std::forward<Lead>(lead)..., result, error);
    } else if constexpr (std::is_invocable_v<H&, Lead..., R&, std::error_code&, std::any&>) {
        std::error_code code;
        if constexpr (is_awaitable<std::invoke_result_t<H&, Lead..., R&, std::error_code&, std::any&>>::value)
            co_await handler(std::forward<Lead>(lead)..., result, code, state);
        else
            handler(std::forward<Lead>(lead)..., result, code, state);
        if (code) error = code;
    } else if constexpr (std::is_invocable_v<H&, Lead..., R&, std::error_code&>) {
        std::error_code code;
        if constexpr (is_awaitable<std::invoke_result_t<H&, Lead..., R&, std::error_code&>>::value)
            co_await handler(std::forward<Lead>(lead)..., result, code);
        else
            handler(std::forward<Lead>(lead)..., result, code);
        if (code) error = code;
    } else {
        static_assert(std::is_invocable_v<H&, Lead...>, "handler has no operator() of a supported form");
        using ret = std::invoke_result_t<H&, Lead...>;
        if constexpr (is_awaitable<ret>::value) {
            if constexpr (std::is_void_v<typename ret::value_type>)
                co_await handler(std::forward<Lead>(lead)...);
            else
                result = co_await handler(std::forward<Lead>(lead)...);
        } else if constexpr (std::is_void_v<ret>) {
            handler(std::forward<Lead>(lead)...);
        } else {
            result = handler(std::forward<Lead>(lead)...);
        }
    }
}

template <class H, class R, class... Lead>
inline constexpr bool accepts_lead =
    std::is_invocable_v<H&, Lead..., R&, error_code&, std::any&> || std::is_invocable_v<H&, Lead..., R&, error_code&> ||
    std::is_invocable_v<H&, Lead..., R&, std::error_code&, std::any&> ||
    std::is_invocable_v<H&, Lead..., R&, std::error_code&> || std::is_invocable_v<H&, Lead...>;

// Runs `handler` for one request in whichever form it declares.
template <class H, class P, class R>
boost::asio::awaitable<void> invoke_handler(H& handler, const request_context& context, P& parameter, R& result,
                                            error_code& error, std::any& state) {
    if constexpr (accepts_lead<H, R, const request_context&, P&&>) {
        co_await call_with_tail(handler, result, error, state, context, std::move(parameter));
    } else if constexpr (accepts_lead<H, R, client_context&, P&&>) {
        if (!context.client) throw std::runtime_error("no client");
        co_await call_with_tail(handler, result, error, state, *context.client, std::move(parameter));
    } else if constexpr (std::is_same_v<P, no_param_t> && accepts_lead<H, R, const request_context&>) {
        co_await call_with_tail(handler, result, error, state, context);
    } else if constexpr (std::is_same_v<P, no_param_t> && accepts_lead<H, R, client_context&>) {
        if (!context.client) throw std::runtime_error("no client");
        co_await call_with_tail(handler, result, error, state, *context.client);
    } else {
        static_assert(std::is_same_v<P, no_param_t> && accepts_lead<H, R>,
                      "handler takes neither the request context nor the client");
        co_await call_with_tail(handler, result, error, state);
    }
}

namespace adl {

using lumo::serialization::deserialize;

// P has a JSON reader, found as the framework finds it (its own namespace or the framework's).
template <class P>
concept readable = requires(const lumo::json& j, P& p, lumo::serialization::deserialization_context& c) {
    { deserialize(j, p, c) } -> std::same_as<lumo::serialization::read_status>;
};

}  // namespace adl

template <class H>
concept command_handler = std::copy_constructible<H> && adl::readable<parameter_of<H>>;

// The node of a command with parameter P and result R; X is `std::any` for handlers with state of their own.
template <class P, class R, class X>
class callable_node : public node {
public:
    using parameter_type = P;
    using result_type = R;
    using node::node;

    // Runs the handler: fills `result` and `error`.
    virtual boost::asio::awaitable<void> invoke(const request_context& context, P& parameter, R& result,
                                                error_code& error, std::any& state) = 0;
};

// Reads P from "data"; throws `exception_with_context` naming the property path and the expected type.
template <class P>
std::any read_parameter(const lumo::json& data) {
    if constexpr (std::is_same_v<P, lumo::json>) {
        return std::any(data);
    } else {
        P parameter{};
        lumo::serialization::read_or_throw(data, parameter);
        return std::any(std::move(parameter));
    }
}

template <class H, class X>
class generic_callable_node_basic_ctx : public callable_node<parameter_of<H>, result_of<H>, X> {
    using base = callable_node<parameter_of<H>, result_of<H>, X>;

public:
    using P = parameter_of<H>;
    using R = result_of<H>;

    generic_callable_node_basic_ctx(std::string name, node_flags flags, H handler)
        : base(std::move(name), flags), handler_context(std::move(handler)) {}
    generic_callable_node_basic_ctx(const generic_callable_node_basic_ctx& other)
        : base(other), handler_context(other.handler_context) {}

    std::any parse_parameter(const lumo::json& data) const override { return read_parameter<P>(data); }
    std::any parse_parameter(lumo::json&& data) const override {
        if constexpr (std::is_same_v<P, lumo::json>)
            return std::any(std::move(data));
        else
            return read_parameter<P>(data);
    }

    boost::asio::awaitable<void> call(const request_context& context, std::any& parameter, command_result& result,
                                      std::any& state) override {
        if (!parameter.has_value()) throw std::runtime_error("no parameter");
        auto* typed = std::any_cast<P>(&parameter);
        if (!typed) throw std::runtime_error("invalid parameter type passed to callable node");
        P moved = std::move(*typed);
        R value{};
        error_code error;
        co_await this->invoke(context, moved, value, error, state);
        // Unlike a bare store of value and error, the answer is marked complete so that it is sent.
        result.kind = result_kind::complete;
        result.error = std::move(error);
        result.value = std::make_unique<basic_call_result_value<R>>(std::move(value));
    }

    H handler_context;
};

template <class H>
class generic_callable_node_no_ctx final : public generic_callable_node_basic_ctx<H, void> {
    using base = generic_callable_node_basic_ctx<H, void>;

public:
    using base::base;
    generic_callable_node_no_ctx(const generic_callable_node_no_ctx&) = default;

    std::shared_ptr<node> clone() const override { return std::make_shared<generic_callable_node_no_ctx>(*this); }

    boost::asio::awaitable<void> invoke(const request_context& context, typename base::P& parameter,
                                        typename base::R& result, error_code& error, std::any& state) override {
        // The node's context is copied per call: concurrent requests never share a handler object.
        H handler = this->handler_context;
        co_await invoke_handler(handler, context, parameter, result, error, state);
    }
};

// Handlers with state of their own between calls: the node's one handler object is called in place.
template <class H, class X = void>
class generic_callable_node_object_ctx final : public generic_callable_node_basic_ctx<H, std::any> {
    using base = generic_callable_node_basic_ctx<H, std::any>;

public:
    using base::base;
    generic_callable_node_object_ctx(const generic_callable_node_object_ctx&) = default;

    std::shared_ptr<node> clone() const override { return std::make_shared<generic_callable_node_object_ctx>(*this); }

    boost::asio::awaitable<void> invoke(const request_context& context, typename base::P& parameter,
                                        typename base::R& result, error_code& error, std::any& state) override {
        co_await invoke_handler(this->handler_context, context, parameter, result, error, state);
    }
};

}  // namespace detail

template <class H, class X = void>
using generic_callable_node = detail::generic_callable_node_object_ctx<H, X>;

// The command node of handler class H with the given name, flags and handler object.
template <detail::command_handler H>
std::shared_ptr<node> make_handler_node(std::string name, H handler, node_flags flags = {}) {
    return std::make_shared<detail::generic_callable_node_no_ctx<H>>(std::move(name), flags, std::move(handler));
}

// The same for a handler that keeps state between calls.
template <detail::command_handler H>
std::shared_ptr<node> make_stateful_handler_node(std::string name, H handler, node_flags flags = {}) {
    return std::make_shared<generic_callable_node<H>>(std::move(name), flags, std::move(handler));
}

// The stand-in for commands whose handlers are not built yet: any "data", SDK error 7 "not implemented".
struct not_implemented_handler {
    using parameter_type = lumo::json;
    void operator()(const request_context&, lumo::json&&, no_result_t&, error_code& error) const;
};

}  // namespace lumo::kivo::api
