// Passes of the update thread and the delivery of subscriptions, driven pass by pass through tick(), and a few
// checks of the live thread.

#include <chrono>
#include <future>
#include <thread>

#include "simulation_fixture.hpp"

namespace sim_test {
namespace {

using F = simulation_t::function_t;
using lumo::kivo::var_server_errc;
using lumo::kivo::varSimItem;
using namespace std::chrono_literals;

simulation_t counter(const char* name, std::int64_t interval, std::int64_t upper = 1000000) {
    auto d = definition(id(name), v2::io_data_type::i64, F::increment, interval, v2::io_value(0));
    d.limits = simulation_t::limits_t{std::int64_t{0}, upper};
    return d;
}

std::int64_t as_int(const v2::io_data_value& v) { return v2::get_as<std::int64_t>(v.value()); }

struct subscription {
    v2::subscription_result result;
    v2::subscription_id handle() const { return result.begin()->id; }
};

subscription subscribe(VarServer& s, const v2::plc_identifier& identifier, const callback_ptr& cb,
                       std::uint32_t interval) {
    subscription out;
    std::vector<v2::io_subscribe_request> requests{{identifier, cb.get()}};
    EXPECT_FALSE(s.subscribe(interval, v2::utility::data_view<const v2::io_subscribe_request>(requests), out.result));
    return out;
}

void unsubscribe(VarServer& s, const subscription& sub) {
    std::vector<v2::subscription_id> ids{sub.handle()};
    EXPECT_FALSE(s.unsubscribe(v2::utility::data_view<const v2::subscription_id>(ids)));
}

class Update : public SimulationTest {};

TEST_F(Update, VariablesAdvanceOncePerIntervalAndCatchUpAfterAStall) {
    auto& s = make_server();
    add(counter("c", 100));
    EXPECT_EQ(s.tick(0), 100);  // a new variable advances in its first pass
    EXPECT_EQ(as_int(read(id("c"))), 1);
    EXPECT_EQ(s.tick(50), 50);
    EXPECT_EQ(as_int(read(id("c"))), 1);
    const auto stamp = read(id("c")).timestamp();
    // Held up for 350 ms with 50 ms left: four updates in one pass, one timestamp.
    EXPECT_EQ(s.tick(350), 100);
    const auto after = read(id("c"));
    EXPECT_EQ(as_int(after), 5);
    EXPECT_GE(after.timestamp(), stamp);

    // A very long stall is capped; the phase is kept.
    add(counter("fast", 3));
    s.tick(0);
    const std::int64_t due = s.tick(10'000'000);
    EXPECT_EQ(as_int(read(id("fast"))), 1 + varSimItem::max_catch_up);
    EXPECT_GT(due, 0);
    EXPECT_LE(due, 3);
}

TEST_F(Update, UnchangedValueKeepsItsTimestampAndWritesRestartTheInterval) {
    auto& s = make_server();
    auto d = counter("z", 10, 0);  // lower = upper = 0: always 0
    add(d);
    const auto first = read(id("z"));
    std::this_thread::sleep_for(2ms);
    s.tick(0);
    s.tick(10);
    EXPECT_EQ(read(id("z")).timestamp(), first.timestamp());

    add(counter("w", 100));
    s.tick(0);
    s.tick(60);  // 40 ms left
    EXPECT_FALSE(write(id("w"), v2::io_value(500)));
    const auto written = read(id("w"));
    EXPECT_EQ(as_int(written), 500);
    s.tick(60);  // would have been due; the write restarted the countdown
    EXPECT_EQ(as_int(read(id("w"))), 500);
    s.tick(40);
    EXPECT_EQ(as_int(read(id("w"))), 501);

    // Writing the same value again still stamps it.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(write(id("w"), v2::io_value(501)));
    EXPECT_GT(read(id("w")).timestamp(), written.timestamp());
}

TEST_F(Update, SubscriptionsDeliverAtTheirIntervalChangedOrNot) {
    auto& s = make_server();
    add(counter("c", 100));
    auto cb = make_callback();
    const auto sub = subscribe(s, id("c"), cb, 1000);
    EXPECT_EQ(sub.result.begin()->interval, 1000u);
    EXPECT_EQ(sub.result.begin()->data_type.type, v2::io_data_type::i64);
    EXPECT_EQ(cb->count(), 1u);  // at once from subscribe
    s.tick(0);
    EXPECT_EQ(cb->count(), 2u);  // and again in the next pass
    for (int i = 0; i < 9; ++i) s.tick(100);
    EXPECT_EQ(cb->count(), 2u);
    s.tick(100);
    ASSERT_EQ(cb->count(), 3u);
    EXPECT_EQ(as_int(cb->last()), 11);

    // Interval 0: every pass, asking for a pass every half variable interval (at least 1 ms).
    auto every = make_callback();
    subscribe(s, id("c"), every, 0);
    EXPECT_EQ(s.tick(1), 50);
    EXPECT_EQ(s.tick(1), 50);
    EXPECT_EQ(every->count(), 3u);
    add(counter("quick", 3));
    auto quick = make_callback();
    subscribe(s, id("quick"), quick, 0);
    EXPECT_EQ(s.tick(0), 1);
}

TEST_F(Update, OneRecordPerCallbackAndFailingCallbacksEndOnlyTheirSubscription) {
    auto& s = make_server();
    add(counter("c", 100));
    auto cb = make_callback();
    const auto first = subscribe(s, id("c"), cb, 100);
    s.tick(0);
    const auto second = subscribe(s, id("c"), cb, 5000);  // same callback: the same record
    EXPECT_EQ(cb->count(), 2u);                           // no immediate value once ticked
    s.tick(100);
    EXPECT_EQ(cb->count(), 3u);  // still the first interval
    unsubscribe(s, second);
    s.tick(100);
    EXPECT_EQ(cb->count(), 3u);  // both handles ended

    auto keeps = make_callback();
    auto fails = make_callback();
    subscribe(s, id("c"), keeps, 0);
    subscribe(s, id("c"), fails, 0);
    fails->answer = v2::make_io_error(v2::io_errc::not_found);
    s.tick(1);
    s.tick(1);
    s.tick(1);
    EXPECT_EQ(fails->count(), 2u);  // the immediate value and the failing delivery
    EXPECT_EQ(keeps->count(), 4u);

    // Requests without a variable or without a callback are refused one by one; the others proceed.
    v2::subscription_result result;
    std::vector<v2::io_subscribe_request> requests{{id("c"), nullptr}, {id("none"), keeps.get()}};
    EXPECT_FALSE(s.subscribe(10, v2::utility::data_view<const v2::io_subscribe_request>(requests), result));
    EXPECT_EQ(result.get(id("c")).error.code(), static_cast<int>(var_server_errc::invalid_parameter));
    EXPECT_EQ(result.get(id("none")).error.code(), static_cast<int>(var_server_errc::item_not_found));
    s.tick(1);
    // The ended subscription's handle is harmless.
    unsubscribe(s, first);
}

TEST_F(Update, RemovedOrReplacedVariablesKeepTheirSubscribersServed) {
    auto& s = make_server();
    add(counter("c", 10));
    auto cb = make_callback();
    subscribe(s, id("c"), cb, 0);
    s.tick(0);
    s.remove_variable(id("c"));
    s.tick(10);
    s.tick(10);
    EXPECT_EQ(as_int(cb->last()), 3);  // still advancing
    EXPECT_TRUE(read(id("c")).empty());

    // Re-creating a registered variable from its definition rebinds its subscription to the new one.
    add(counter("r", 10));
    auto rebound = make_callback();
    subscribe(s, id("r"), rebound, 0);
    s.tick(10);
    lumo::kivo::item_config config;
    auto d = counter("r", 10);
    d.initial_value = v2::io_value(100);
    config.simulation_variables.insert(d);
    std::error_code ec;
    s.create_variable_by_identifier(id("r"), config, ec);
    EXPECT_FALSE(ec);
    s.tick(0);
    EXPECT_EQ(as_int(rebound->last()), 101);
    EXPECT_EQ(as_int(cb->last()), 4);  // the removed one goes on for its subscriber
    s.create_variable_by_identifier(id("missing"), config, ec);
    EXPECT_EQ(ec, var_server_errc::item_not_found);
}

// A function that fails while `failing` is set and counts otherwise.
struct flaky_function : lumo::kivo::varFunction {
    flaky_function() : varFunction(2) {}
    v2::io_value next_value(const v2::io_value& current) override {
        if (failing) throw std::runtime_error("cannot compute");
        return v2::io_value(v2::get_as<int>(current) + 1);
    }
    void on_value_written(const v2::io_value& written) override {
        if (v2::get_as<int>(written) < 0) throw std::runtime_error("negative");
    }
    bool failing = true;
};

TEST_F(Update, FailingFunctionsKeepTheirValueAndAreLoggedOncePerRun) {
    auto& s = make_server();
    auto function = std::make_unique<flaky_function>();
    auto* flaky = function.get();
    auto item = std::make_shared<varSimItem>(&s, id("f"), true, v2::io_value(7), 10, std::move(function));
    s.add_variable(item);
    const auto count_logged = [&] {
        int n = 0;
        for (const auto& line : sink->last_formatted())
            if (line.find("Simulation function failed") != std::string::npos) ++n;
        return n;
    };
    s.tick(0);
    s.tick(10);
    EXPECT_EQ(v2::get_as<int>(read(id("f")).value()), 7);
    EXPECT_EQ(count_logged(), 1);
    flaky->failing = false;
    s.tick(10);
    EXPECT_EQ(v2::get_as<int>(read(id("f")).value()), 8);
    flaky->failing = true;
    s.tick(10);
    EXPECT_EQ(count_logged(), 2);

    // A write the function rejects is still stored and persisted; the write reports an internal error.
    const auto error = write(id("f"), v2::io_value(-3));
    EXPECT_EQ(error.code(), static_cast<int>(var_server_errc::internal_error));
    EXPECT_EQ(v2::get_as<int>(read(id("f")).value()), -3);
    auto stored = database->execute("SELECT [value] FROM [PersistentValues] WHERE [name] = 'f'");
    ASSERT_NE(stored.begin(), stored.end());
    EXPECT_EQ(stored.begin()->at(0).as_int64(), -3);
}

TEST_F(Update, AVariableMadeByAnotherSourceAdvancesAndIsServed) {
    auto& s = make_server();
    auto* other = new VarServer(environment, database, lumo::kivo::var_server_options{false});
    std::error_code ec;
    auto item = other->create_variable(counter("elsewhere", 10), ec);
    ASSERT_TRUE(item) << ec.message();
    s.add_variable(item);
    add(counter("here", 10));
    auto cb = make_callback();
    subscribe(s, id("elsewhere"), cb, 10);
    s.tick(0);
    s.tick(10);
    EXPECT_EQ(as_int(read(id("elsewhere"))), 2);
    EXPECT_EQ(as_int(read(id("here"))), 2);
    EXPECT_EQ(as_int(cb->last()), 2);
    EXPECT_FALSE(write(id("elsewhere"), v2::io_value(std::int64_t{40})));
    s.tick(10);
    EXPECT_EQ(as_int(read(id("elsewhere"))), 41);
    s.remove_variable(id("elsewhere"));
    item.reset();
    s.tick(10);
    other->release();
}

// --- the live thread ----------------------------------------------------------------------------------------------

template <class Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return p();
}

TEST_F(Update, ANewSubscriptionIsServedPromptlyWhileNothingIsDue) {
    auto& s = make_server(true);
    add(definition(id("held"), v2::io_data_type::i32, F::storage, 0, v2::io_value(1)));
    // Let the thread settle into a wait with nothing due.
    std::this_thread::sleep_for(50ms);
    auto cb = make_callback();
    const auto start = std::chrono::steady_clock::now();
    subscribe(s, id("held"), cb, 200);
    ASSERT_TRUE(eventually([&] { return cb->count() >= 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // A write does not wake the thread, yet reaches the subscriber at its interval.
    EXPECT_FALSE(write(id("held"), v2::io_value(42)));
    EXPECT_TRUE(eventually([&] { return v2::get_as<int>(cb->last().value()) == 42; }));
}

struct event_work : lumo::kivo::simulation_event_work {
    std::int64_t process_pending(std::int64_t) override {
        ++passes;
        std::function<void()> run;
        {
            std::lock_guard lock(mutex);
            run = std::exchange(action, nullptr);
        }
        if (run) run();
        return 20;
    }
    void set_action(std::function<void()> f) {
        std::lock_guard lock(mutex);
        action = std::move(f);
    }
    std::atomic<int> passes{0};
    std::mutex mutex;
    std::function<void()> action;
};

TEST_F(Update, EventWorkRunsOnTheThreadAndMayStopOrReleaseTheSource) {
    auto work = std::make_shared<event_work>();
    environment->publish_event_work(work);
    auto& s = make_server(true);
    ASSERT_TRUE(eventually([&] { return work->passes >= 3; }));

    // Stopping from the thread's own work returns at once; the thread ends after its pass.
    std::promise<void> stopped;
    work->set_action([&] {
        s.stop_update_thread();
        stopped.set_value();
    });
    s.notify_items_changed();
    ASSERT_EQ(stopped.get_future().wait_for(3s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    const int after_stop = work->passes;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(work->passes, after_stop);
    s.stop_update_thread();
    s.stop_update_thread();

    // The last reference released by the thread's own work: the source goes without joining itself.
    auto& again = make_server(true);
    std::promise<void> released;
    VarServer* owned = std::exchange(server, nullptr);
    (void)again;
    work->set_action([&] {
        owned->release();
        released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(3s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    environment->publish_event_work(nullptr);
}

TEST_F(Update, LiveThreadWithWritersOnFourThreads) {
    auto& s = make_server(true);
    add(counter("tick", 1));
    auto persistent = definition(id("p"), v2::io_data_type::i32, F::storage, 0, v2::io_value(0));
    persistent.persistent = true;
    add(persistent);
    auto cb = make_callback();
    subscribe(s, id("tick"), cb, 0);
    subscribe(s, id("p"), cb, 5);

    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                if (write(id("p"), v2::io_value(t * 1000 + i))) ++failures;
                if (write(id("tick"), v2::io_value(i))) ++failures;
                (void)read(id("tick"));
                if (i % 25 == 0) s.notify_items_changed();
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(eventually([&] { return cb->count() > 20; }));

    // The value read and the value persisted are the same last write.
    const auto last = v2::get_as<int>(read(id("p")).value());
    auto stored = database->execute("SELECT [value] FROM [PersistentValues] WHERE [name] = 'p'");
    ASSERT_NE(stored.begin(), stored.end());
    EXPECT_EQ(stored.begin()->at(0).as_int64(), last);
    drop_server();
}

}  // namespace
}  // namespace sim_test
