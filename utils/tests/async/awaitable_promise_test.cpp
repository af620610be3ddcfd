#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/utils/async/awaitable_promise.hpp>

namespace asio = boost::asio;
using lumo::utils::awaitable_future;
using lumo::utils::awaitable_promise;

namespace {

// What one awaiting coroutine saw.
template <typename T>
struct outcome {
    std::optional<T> value;
    std::string error;
    std::thread::id resumed_on;
    int completions = 0;
};

template <typename T>
asio::awaitable<void> await_into(awaitable_future<T> future, outcome<T>& out) {
    try {
        out.value = co_await future.async_wait();
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    out.resumed_on = std::this_thread::get_id();
    ++out.completions;
}

asio::awaitable<void> await_void(awaitable_future<void> future, outcome<bool>& out) {
    try {
        co_await future.async_wait();
        out.value = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    ++out.completions;
}

}  // namespace

TEST(AwaitablePromise, SettledBeforeAwaitCompletesWithTheResult) {
    struct row {
        const char* name;
        bool reject;
    };
    for (const row& r : {row{"value", false}, row{"exception", true}}) {
        SCOPED_TRACE(r.name);
        asio::io_context ctx;
        awaitable_promise<std::string> promise;
        if (r.reject) {
            promise.set_exception(std::runtime_error("boom"));
        } else {
            promise.set_value(std::string("early"));
        }
        outcome<std::string> out;
        asio::co_spawn(ctx, await_into(promise.get_future(), out), asio::detached);
        ctx.run();
        EXPECT_EQ(out.completions, 1);
        if (r.reject) {
            EXPECT_EQ(out.error, "boom");
            EXPECT_FALSE(out.value);
        } else {
            EXPECT_EQ(out.value, "early");
        }
    }
}

TEST(AwaitablePromise, ForeignThreadSettleResumesOnTheAwaitingExecutor) {
    asio::io_context ctx;
    awaitable_promise<int> promise;
    outcome<int> out;
    asio::co_spawn(ctx, await_into(promise.get_future(), out), asio::detached);
    ctx.poll();  // the coroutine is now suspended in its await
    ASSERT_EQ(out.completions, 0);

    std::thread::id producer_id;
    std::thread producer([&, p = std::move(promise)]() mutable {
        producer_id = std::this_thread::get_id();
        p.set_value(42);
    });
    // The waiting coroutine keeps the context busy: run() returns only after the resumption.
    ctx.run();
    producer.join();
    EXPECT_EQ(out.completions, 1);
    EXPECT_EQ(out.value, 42);
    EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
    EXPECT_NE(out.resumed_on, producer_id);
}

TEST(AwaitablePromise, SettlingOnThePoolThreadNeverRunsTheWaiterInline) {
    // A pool executor may run jobs inline when asked from its own thread: the resumption must still be queued.
    asio::thread_pool pool(1);
    awaitable_promise<int> promise;
    auto future = promise.get_future();
    std::atomic<bool> set_value_returned{false};
    std::atomic<bool> saw_return_first{false};
    std::promise<void> done;
    asio::co_spawn(
        pool,
        [&, f = std::move(future)]() mutable -> asio::awaitable<void> {
            const int v = co_await f.async_wait();
            saw_return_first = set_value_returned.load() && v == 7;
            done.set_value();
        },
        asio::detached);
    asio::post(pool, [&] {
        promise.set_value(7);
        set_value_returned = true;
    });
    done.get_future().wait();
    pool.join();
    EXPECT_TRUE(saw_return_first);
}

TEST(AwaitablePromise, SettleVersusRegisterRaceResumesEachWaiterOnce) {
    constexpr int count = 10000;
    asio::io_context ctx;
    auto guard = asio::make_work_guard(ctx);
    std::thread runner([&] { ctx.run(); });

    std::vector<awaitable_promise<int>> promises(count);
    std::vector<outcome<int>> outs(count);
    std::atomic<bool> go{false};
    std::thread producer([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < count; ++i) {
            promises[i].set_value(int{i});
        }
    });
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(ctx, await_into(promises[i].get_future(), outs[i]), asio::detached);
        if (i == 100) {
            go = true;  // from here on the producer overtakes or trails the registrations
        }
    }
    producer.join();
    guard.reset();
    runner.join();
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
        wrong += outs[i].completions != 1 || outs[i].value != i;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(AwaitablePromise, AbandonmentReachesTheWaiter) {
    struct row {
        const char* name;
        bool await_first;  // dropped while the coroutine waits, or before it awaits
    };
    for (const row& r : {row{"while waiting", true}, row{"before the await", false}}) {
        SCOPED_TRACE(r.name);
        asio::io_context ctx;
        std::optional<awaitable_promise<int>> promise(std::in_place);
        outcome<int> out;
        auto future = promise->get_future();
        if (r.await_first) {
            asio::co_spawn(ctx, await_into(std::move(future), out), asio::detached);
            ctx.poll();
            promise.reset();
        } else {
            promise.reset();
            asio::co_spawn(ctx, await_into(std::move(future), out), asio::detached);
        }
        ctx.run();
        EXPECT_EQ(out.completions, 1);
        EXPECT_EQ(out.error, "Promise abandoned.");
    }
    // Without a future nothing is settled and nothing is thrown.
    { awaitable_promise<int> unused; }
}

TEST(AwaitablePromise, MisuseIsRefusedWithoutDisturbingTheFirstResult) {
    awaitable_promise<int> promise;
    auto future = promise.get_future();
    try {
        (void)promise.get_future();
        ADD_FAILURE() << "second get_future accepted";
    } catch (const lumo::utils::promise_future_already_retrieved_error& e) {
        EXPECT_STREQ(e.what(), "Future already retrieved for this promise.");
    }
    promise.set_exception(std::runtime_error("first"));
    EXPECT_THROW(promise.set_value(1), lumo::utils::promise_rejected_error);
    EXPECT_THROW(promise.set_exception(std::runtime_error("second")), lumo::utils::promise_rejected_error);

    asio::io_context ctx;
    outcome<int> out;
    asio::co_spawn(ctx, await_into(std::move(future), out), asio::detached);
    ctx.run();
    EXPECT_EQ(out.error, "first");

    awaitable_promise<int> resolved;
    resolved.set_value(1);
    EXPECT_THROW(resolved.set_value(2), lumo::utils::promise_resolved_error);

    // A null future, and a future awaited a second time, have no state.
    outcome<int> null_out;
    asio::co_spawn(ctx, await_into(awaitable_future<int>(), null_out), asio::detached);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(null_out.error, "Future has no state.");

    std::atomic<std::uint32_t> word{7};
    std::uint32_t expected = 7;
    EXPECT_THROW(lumo::utils::detail::transition_promise_state(word, expected, 2),
                 lumo::utils::promise_unknown_state_error);
}

TEST(AwaitablePromise, ConcurrentSettlementsKeepTheWinner) {
    for (int round = 0; round < 200; ++round) {
        awaitable_promise<int> promise;
        auto future = promise.get_future();
        std::atomic<int> refused{0};
        auto settle = [&](int v) {
            try {
                promise.set_value(int{v});
            } catch (const lumo::utils::promise_resolved_error&) {
                ++refused;
            }
        };
        std::thread a(settle, 1);
        std::thread b(settle, 2);
        a.join();
        b.join();
        ASSERT_EQ(refused, 1);
        asio::io_context ctx;
        outcome<int> out;
        asio::co_spawn(ctx, await_into(std::move(future), out), asio::detached);
        ctx.run();
        ASSERT_TRUE(out.value == 1 || out.value == 2);
    }
}

TEST(AwaitablePromise, VoidPromiseResolvesAndRejects) {
    for (bool reject : {false, true}) {
        asio::io_context ctx;
        awaitable_promise<void> promise;
        outcome<bool> out;
        asio::co_spawn(ctx, await_void(promise.get_future(), out), asio::detached);
        ctx.poll();
        std::thread producer([&] {
            if (reject) {
                promise.set_exception(std::make_exception_ptr(std::logic_error("no")));
            } else {
                promise.set_value();
            }
        });
        ctx.run();
        producer.join();
        EXPECT_EQ(out.completions, 1);
        EXPECT_EQ(out.value.has_value(), !reject);
        EXPECT_EQ(out.error, reject ? "no" : "");
    }
}

TEST(AwaitablePromise, EmptyWaiterExecutorIsReportedToTheSettler) {
    awaitable_promise<int> promise;
    auto future = promise.get_future();
    bool called = false;
    future.async_wait(asio::bind_executor(asio::any_io_executor(), [&](std::exception_ptr, int) { called = true; }));
    EXPECT_THROW(promise.set_value(1), asio::execution::bad_executor);
    EXPECT_FALSE(called);
}
