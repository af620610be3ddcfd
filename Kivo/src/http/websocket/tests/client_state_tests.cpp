#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/pending_logins.hpp>
#include <lumo/test/temp_dir.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumo::kivo::client_context;
using lumo::kivo::client_environment;
using lumo::kivo::client_options;
using lumo::kivo::pending_login_table;
using lumo::kivo::pending_second_factor;
using lumo::kivo::user_info;

// ---- session refresh ----

class SessionRefresh : public ::testing::Test {
protected:
    SessionRefresh() {
        auto environment = std::make_shared<client_environment>();
        environment->session_refresh_timeout = 1s;
        client_options options;
        options.environment = environment;
        client = std::make_shared<client_context>(nullptr, options);
        thread = std::thread([this] { io.run(); });
    }
    ~SessionRefresh() override {
        work.reset();
        thread.join();
    }

    // Starts one guarded command; the future holds its outcome: 0 completed, else the error's value.
    std::future<int> guard() {
        auto outcome = std::make_shared<std::promise<int>>();
        auto future = outcome->get_future();
        asio::co_spawn(io, client->await_fresh_session(), [outcome](std::exception_ptr e) {
            if (!e) return outcome->set_value(0);
            try {
                std::rethrow_exception(e);
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().category(), lumo::kivo::api::generic_error_category());
                outcome->set_value(error.code().value());
            } catch (...) {
                outcome->set_value(-1);
            }
        });
        return future;
    }

    std::vector<std::string> frames() {
        std::vector<std::string> out;
        std::string text;
        while (client->get_connection().pop(text)) out.push_back(text);
        return out;
    }

    static bool ready(std::future<int>& f, std::chrono::milliseconds wait = 5s) {
        return f.wait_for(wait) == std::future_status::ready;
    }

    const std::string request =
        R"({"cmd":"kivo.event","data":{"detail":{"timeout":1000},"source":"user","type":"session_refresh_request"}})";
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<client_context> client;
    std::thread thread;
};

TEST_F(SessionRefresh, TwoGuardsShareOneRequestAndCompleteTogether) {
    auto none = guard();
    ASSERT_TRUE(ready(none));
    EXPECT_EQ(none.get(), 7);  // nobody logged in: nothing is sent
    EXPECT_TRUE(frames().empty());

    // Logged in but never refreshed: the first guard asks, the second joins without a second request.
    client->set_login_state(client_context::login_state::logged_in);
    auto first = guard();
    auto second = guard();
    for (int i = 0; i < 500 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(frames(), std::vector<std::string>{request});
    EXPECT_FALSE(ready(first, 0ms));
    client->complete_session_refresh();
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);

    // Fresh now: a guard runs at once and asks nothing.
    auto fresh = guard();
    ASSERT_TRUE(ready(fresh));
    EXPECT_EQ(fresh.get(), 0);
    EXPECT_TRUE(frames().empty());

    // Cleared (token login, impersonation): the next guard asks again.
    client->clear_session_refresh();
    auto again = guard();
    for (int i = 0; i < 500 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(frames(), std::vector<std::string>{request});
    client->complete_session_refresh();
    ASSERT_TRUE(ready(again));
    EXPECT_EQ(again.get(), 0);
}

TEST_F(SessionRefresh, CancelAndTimeoutFailTheWaitersWithRefreshRequired) {
    client->set_login_state(client_context::login_state::logged_in);
    auto first = guard();
    auto second = guard();
    for (int i = 0; i < 500 && client->get_connection().pending() == 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    client->cancel_session_refresh();
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    EXPECT_EQ(first.get(), 21);
    EXPECT_EQ(second.get(), 21);
    EXPECT_EQ(frames().size(), 1u);

    // A new guard asks anew; unanswered, the timer (1 s here) fails it.
    auto unanswered = guard();
    ASSERT_TRUE(ready(unanswered, 10s));
    EXPECT_EQ(unanswered.get(), 21);
    EXPECT_EQ(frames(), std::vector<std::string>{request});
    // Cancel and complete without waiters change nothing but the state.
    client->cancel_session_refresh();
    client->complete_session_refresh();
    auto fresh = guard();
    ASSERT_TRUE(ready(fresh));
    EXPECT_EQ(fresh.get(), 0);
}

// ---- pending second factors ----

struct fake_login final : pending_second_factor {
    std::string code;
    bool done = false;
    bool realm_alive = true;
    bool fail_realm = false;
    user_info who;
    bool usable() const override { return done || realm_alive; }
    bool verified() const override { return done; }
    asio::awaitable<void> verify(std::string given) override {
        if (fail_realm) throw std::runtime_error("realm down");
        done = given == code;
        co_return;
    }
    user_info user() const override { return who; }
    asio::awaitable<user_info> logged_in_user() override { co_return who; }
};

std::unique_ptr<fake_login> login_for(const std::string& name, const std::string& code = "123456") {
    auto login = std::make_unique<fake_login>();
    login->code = code;
    login->who.username = name;
    return login;
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

TEST(PendingLogins, WrongCodesExpiryCapacityAndCompletion) {
    using result = client_context::mfa_result;
    auto client = std::make_shared<client_context>(nullptr);
    using state = client_context::login_state;

    // Four wrong codes are tolerated; the right one then logs the client in, once.
    client->set_login_state(state::mfa_pending);
    auto id = client->add_pending_auth(login_for("ann"));
    EXPECT_EQ(client->find_pending_auth(id).username, "ann");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run(client->complete_mfa_login(id, "000000")), result::wrong_code);
    EXPECT_EQ(run(client->complete_mfa_login(id, "123456")), result::logged_in);
    EXPECT_EQ(client->get_login_state(), state::logged_in);
    EXPECT_EQ(client->get_user().username, "ann");
    EXPECT_EQ(run(client->complete_mfa_login(id, "123456")), result::invalid_session);

    // The fifth wrong code drops the login: even the right code is refused afterwards.
    client->set_login_state(state::mfa_pending);
    id = client->add_pending_auth(login_for("bob"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(client->complete_mfa_login(id, "1")), result::wrong_code);
    EXPECT_EQ(run(client->complete_mfa_login(id, "123456")), result::invalid_session);
    EXPECT_TRUE(client->find_pending_auth(id).username.empty());

    // A failing realm keeps the login (and the attempt is not counted); a gone realm makes it invalid.
    auto failing = login_for("cy");
    auto* failing_view = failing.get();
    failing_view->fail_realm = true;
    id = client->add_pending_auth(std::move(failing));
    EXPECT_THROW(run(client->complete_mfa_login(id, "123456")), std::runtime_error);
    failing_view->fail_realm = false;
    failing_view->realm_alive = false;
    EXPECT_EQ(client->find_pending_auth(id).username, "cy");
    EXPECT_EQ(run(client->complete_mfa_login(id, "123456")), result::invalid_session);

    // Unknown ids are invalid.
    EXPECT_EQ(run(client->complete_mfa_login(lumo::iosdk::v2::guid::make_random(), "1")), result::invalid_session);
}

TEST(PendingLogins, TableHoldsTenAndExpiresAfterFiveMinutes) {
    auto now = pending_login_table::clock::time_point{} + 1h;
    pending_login_table table([&] { return now; });
    std::vector<lumo::iosdk::v2::guid> ids;
    for (int i = 0; i < 11; ++i) {
        ids.push_back(table.add(login_for("u" + std::to_string(i))));
        now += 1s;
    }
    EXPECT_EQ(table.size(), 10u);
    EXPECT_TRUE(table.find_user(ids[0]).username.empty());  // the oldest made room
    EXPECT_EQ(table.find_user(ids[10]).username, "u10");
    for (std::size_t i = 1; i < ids.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);

    now += 5min - 10s;  // u1 is exactly five minutes old now
    EXPECT_TRUE(table.find_user(ids[1]).username.empty());
    EXPECT_EQ(table.find_user(ids[2]).username, "u2");
    EXPECT_EQ(table.take(ids[1]), nullptr);
    // An attempt that outlives the expiry does not put the login back.
    auto taken = table.take(ids[2]);
    ASSERT_NE(taken, nullptr);
    now += 2s;
    table.put_back(ids[2], std::move(taken), false);
    EXPECT_TRUE(table.find_user(ids[2]).username.empty());
}

// ---- handle tables ----

TEST(HandleTables, PerClientHandlesLockingAndRemovalWhileHeld) {
    lumo::test::temp_dir dir;
    auto a = std::make_shared<client_context>(nullptr);
    auto b = std::make_shared<client_context>(nullptr);
    auto open = [&](const char* name) {
        std::fstream stream(dir.path() / name, std::ios::in | std::ios::out | std::ios::trunc);
        EXPECT_TRUE(stream.is_open());
        return stream;
    };
    const auto first = a->add_file(open("one"));
    const auto second = b->add_file(open("two"));
    EXPECT_EQ(second, first + 1);       // handles are process-wide
    EXPECT_FALSE(b->find_file(first));  // but tables are per client
    EXPECT_FALSE(a->find_file(second));

    // While one command holds a file, a second lookup waits; the removal returns at once and the
    // waiting lookup then finds the handle gone.
    auto held = a->find_file(first);
    ASSERT_TRUE(held);
    *held << "data";
    std::promise<bool> found;
    std::thread waiter([&] { found.set_value(static_cast<bool>(a->find_file(first))); });
    auto result = found.get_future();
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    // Another handle of the same client is not blocked meanwhile.
    const auto third = a->add_file(open("three"));
    EXPECT_TRUE(a->find_file(third));
    EXPECT_TRUE(a->remove_file(first));
    EXPECT_FALSE(a->remove_file(first));
    EXPECT_TRUE(held->is_open());  // the stream lives until the guard goes
    held.reset();
    EXPECT_FALSE(result.get());
    waiter.join();
    EXPECT_FALSE(a->find_file(first));
}

}  // namespace
