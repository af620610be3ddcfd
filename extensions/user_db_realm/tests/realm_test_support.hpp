#pragma once

// Running the realm's coroutines to completion from a test's own thread.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace lumo::user_db_realm::test {

template <typename T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    ctx.run();
    return f.get();
}

// What a refused operation reports, as the realm's error text; empty when it succeeded.
template <typename T>
std::string refusal(boost::asio::awaitable<T> op) {
    try {
        run(std::move(op));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace lumo::user_db_realm::test
