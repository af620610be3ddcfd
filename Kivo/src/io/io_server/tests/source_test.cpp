// The I/O source: values pushed by the plug-in reaching subscribers, connectivity, subscriptions at the plug-in,
// and blocking calls over every form a plug-in may offer.

#include <future>

#include <lumo/kivo/io_server/io_extension_item.hpp>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using state = sdk::connectivity_state;
using status = subscription_status;

class source_test : public io_fixture {
protected:
    std::shared_ptr<io_item> make_item(std::string alias, sdk::plc_identifier id) {
        return std::make_shared<io_item>(std::move(alias), std::move(id), "fake", source_, server_);
    }
    std::shared_ptr<recording_subscriber> follow(const std::shared_ptr<io_item>& item) {
        auto s = std::make_shared<recording_subscriber>();
        s->set_target(item);
        item->add_subscriber(s);
        return s;
    }
};

TEST_F(source_test, pushed_value_reaches_every_subscriber_of_every_item_on_the_plugin_thread) {
    connect();
    auto a = make_item("a", sdk::plc_identifier("v1"));
    auto b = make_item("b", sdk::plc_identifier("v1"));
    a->set_min(good(sdk::io_value(0.0), 1));
    a->set_warn_min(good(sdk::io_value(1.0), 1));
    a->set_warn_max(good(sdk::io_value(9.0), 1));
    auto s1 = follow(a);
    auto s2 = follow(a);
    auto s3 = follow(b);
    ASSERT_FALSE(source_->subscribe({a, b}, 100).failed());
    EXPECT_EQ(extension_->count("subscribe"), 1u);
    EXPECT_EQ(extension_->calls().back(), "subscribe 100 1");  // one request for the shared identifier

    extension_->push(sdk::plc_identifier("v1"), good(sdk::io_value(42), 1000));
    extension_->flush();
    for (const auto& s : {s1, s2}) {
        const auto events = s->events();
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[0].kind, recording_subscriber::event::status);
        EXPECT_EQ(events[0].status_value, status::active);
        // The non-empty properties in their fixed order (warn_max before warn_min), then the value.
        EXPECT_EQ(events[1].property, io_item_dynamic_property::display_min);
        EXPECT_EQ(events[2].property, io_item_dynamic_property::warn_max);
        EXPECT_EQ(events[3].property, io_item_dynamic_property::warn_min);
        EXPECT_EQ(events[4].property, io_item_dynamic_property::value);
        EXPECT_EQ(events[4].data, good(sdk::io_value(42), 1000));
        for (const auto& e : events) EXPECT_EQ(e.thread, extension_->delivery_thread_id());
    }
    ASSERT_EQ(s3->value_count(), 1u);

    // The same value and timestamp again, and a change of quality alone: no change.
    extension_->push(sdk::plc_identifier("v1"), good(sdk::io_value(42), 1000));
    extension_->push(sdk::plc_identifier("v1"), sdk::io_data_value(sdk::io_value(42), sdk::io_timestamp(1000),
                                                                   sdk::io_data_value::value_quality::bad));
    extension_->push(sdk::plc_identifier("v1"), good(sdk::io_value(43), 2000));
    extension_->flush();
    EXPECT_EQ(s1->value_count(), 2u);
    EXPECT_EQ(s1->last_value(), good(sdk::io_value(43), 2000));
    EXPECT_EQ(s3->value_count(), 2u);
}

TEST_F(source_test, connectivity_moves_subscribers_and_writes_records) {
    auto item = make_item("a", sdk::plc_identifier("v"));
    auto s = follow(item);
    extension_->set_connectivity(state::connecting);
    extension_->flush();
    bool ran = false;
    source_->when_ready([&] { ran = true; });
    EXPECT_FALSE(ran);  // queued while connecting
    connect();
    EXPECT_TRUE(ran);
    ASSERT_FALSE(source_->subscribe({item}, 0).failed());
    const auto bad_value = sdk::io_data_value(sdk::io_value(7), sdk::io_timestamp(500),
                                              sdk::io_data_value::value_quality::bad_not_connected);
    extension_->push(sdk::plc_identifier("v"), bad_value);
    extension_->flush();
    ASSERT_EQ(s->value_count(), 1u);

    extension_->set_connectivity(state::waiting_for_reconnect);
    extension_->flush();
    EXPECT_EQ(s->status(), status::gone);
    EXPECT_TRUE(item->get_value().value().empty());
    EXPECT_FALSE(item->has_current_value());

    extension_->set_connectivity(state::connected);
    extension_->flush();
    EXPECT_EQ(s->status(), status::active);
    // The cached value comes back with its own timestamp and quality.
    ASSERT_EQ(s->value_count(), 2u);
    EXPECT_EQ(s->last_value()->timestamp().ticks(), 500);
    EXPECT_EQ(s->last_value()->quality(), sdk::io_data_value::value_quality::bad_not_connected);

    const auto records = records_->records();
    ASSERT_EQ(records.size(), 3u);  // gained, lost, gained; connecting changes write none
    EXPECT_EQ(records[0].type, "ioExtension");
    EXPECT_EQ(records[0].sub_type, "statusChange");
    EXPECT_EQ(records[0].level, records::severity::info);
    EXPECT_EQ(records[0].data["extensionName"], "fake");
    EXPECT_EQ(records[0].data["oldState"], "connecting");
    EXPECT_EQ(records[0].data["newState"], "connected");
    EXPECT_EQ(records[1].level, records::severity::error);
    EXPECT_EQ(records[1].data["oldState"], "connected");
    EXPECT_EQ(records[1].data["newState"], "waiting_for_reconnect");
    EXPECT_FALSE(records[0].user.has_value());
    EXPECT_NE(log_text().find("Connection state changed from 'connecting' to 'connected'"), std::string::npos);
}

TEST_F(source_test, destroying_a_connected_source_disconnects_and_unregisters) {
    connect();
    EXPECT_EQ(extension_->observer_count(), 1u);
    server_->remove_all_sources();
    source_.reset();
    EXPECT_EQ(extension_->count("disconnect"), 1u);
    EXPECT_EQ(extension_->observer_count(), 0u);

    auto idle = server_->make_source("idle", extension_);
    idle.reset();
    EXPECT_EQ(extension_->count("disconnect"), 1u);  // never connected: not told to disconnect
}

TEST_F(source_test, subscription_failures_and_unsubscriptions) {
    connect();
    auto a = make_item("a", sdk::plc_identifier("a"));
    auto b = make_item("b", sdk::plc_identifier("b"));
    auto c = make_item("c", sdk::plc_identifier("c"));
    auto sa = follow(a), sb = follow(b), sc = follow(c);
    extension_->refuse_identifier(sdk::plc_identifier("c"), sdk::make_io_error(sdk::io_errc::not_found));
    EXPECT_FALSE(source_->subscribe({a, b, c}, 0).failed());  // single refusals leave the call a success
    EXPECT_EQ(sc->status(), status::failed);
    EXPECT_EQ(source_->subscribed_count(), 2u);
    EXPECT_NE(log_text().find("Subscription state changed to failed.\n  plc_identifier(): c;ns=\n"
                              "  error_code(): generic:1:"),
              std::string::npos);

    // A second item on "a": unsubscribing one of two leaves the plug-in alone.
    auto a2 = make_item("a2", sdk::plc_identifier("a"));
    auto sa2 = follow(a2);
    ASSERT_FALSE(source_->subscribe({a2}, 0).failed());
    EXPECT_EQ(extension_->calls().back(), "subscribe 0 0");  // still called, without requests
    extension_->clear_calls();
    EXPECT_FALSE(source_->unsubscribe({a2}).failed());
    EXPECT_EQ(extension_->count("unsubscribe"), 0u);
    EXPECT_EQ(sa2->status(), status::pending);
    EXPECT_FALSE(source_->unsubscribe({a, b}).failed());
    EXPECT_EQ(extension_->count("unsubscribe"), 1u);
    EXPECT_EQ(sa->status(), status::terminated);
    EXPECT_EQ(extension_->subscription_count(), 0u);

    // Interval beyond 32 bits, and a plug-in that cannot subscribe.
    auto d = make_item("d", sdk::plc_identifier("d"));
    auto sd = follow(d);
    const auto too_long = source_->subscribe({d}, std::int64_t{1} << 32);
    EXPECT_EQ(too_long.value(), 13);
    EXPECT_EQ(too_long.message(), "invalid subscription interval");
    EXPECT_EQ(sd->status(), status::failed);
    extension_->set_features(all_features & ~1u);
    auto e = make_item("e", sdk::plc_identifier("e"));
    auto se = follow(e);
    EXPECT_EQ(source_->subscribe({e}, 0).value(), 6);
    EXPECT_EQ(se->status(), status::failed);
    EXPECT_EQ(source_->unsubscribe({e}).value(), 6);
}

TEST_F(source_test, whole_call_failure_and_read_once) {
    connect();
    auto a = make_item("a", sdk::plc_identifier("a"));
    auto sa = follow(a);
    extension_->fail_subscribe_calls(sdk::make_io_error(sdk::io_errc::not_implemented));
    EXPECT_TRUE(source_->subscribe({a}, 0).failed());
    EXPECT_EQ(sa->status(), status::failed);
    EXPECT_EQ(source_->subscribed_count(), 0u);
    extension_->fail_subscribe_calls(sdk::io_error());

    // A negative interval reads once: the whole value, without the item's property path.
    auto r = make_item("r", sdk::plc_identifier("r"));
    r->set_property_path(std::string("[0]"));
    auto missing = make_item("m", sdk::plc_identifier("missing"));
    auto sr = follow(r), sm = follow(missing);
    extension_->set_value(sdk::plc_identifier("r"), good(sdk::io_value(sdk::utility::array<int>{5, 6}), 10));
    EXPECT_FALSE(source_->subscribe({r, missing}, -1).failed());
    EXPECT_EQ(r->get_value(), good(sdk::io_value(sdk::utility::array<int>{5, 6}), 10));
    EXPECT_EQ(sr->status(), status::active);
    EXPECT_EQ(sm->status(), status::failed);
    EXPECT_EQ(extension_->subscription_count(), 0u);
}

TEST_F(source_test, update_callback_outlives_its_subscription) {
    connect();
    auto a = make_item("a", sdk::plc_identifier("a"));
    auto ext = std::make_shared<io_extension_item>(sdk::plc_identifier("a"), nullptr);
    auto callback = ext->make_update_callback();
    sdk::io_data_value variant_value(sdk::io_value(sdk::utility::array<sdk::io_value>{sdk::io_value(1)}),
                                     sdk::io_data_value::value_quality::good);
    EXPECT_EQ(callback->update(variant_value).code(), 3);
    EXPECT_EQ(ext->status(), 0);
    ext.reset();
    const auto gone = callback->update(good(sdk::io_value(1), 1));
    EXPECT_EQ(gone.code(), 5);
    EXPECT_STREQ(gone.category().name(), "lumo:iosdk:kivo");
}

#ifndef NDEBUG
// A subscriber runs under the item's value lock on the plug-in's thread; a blocking call from there could wait for
// that very thread. Debug builds stop at once instead of hanging.
TEST_F(source_test, blocking_call_inside_a_notification_stops_debug_builds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connect();
    auto item = make_item("a", sdk::plc_identifier("v"));
    ASSERT_FALSE(source_->subscribe({item}, 0).failed());
    struct reader final : subscriber {
        std::shared_ptr<io_item> target_item;
        void on_value_changed(const sdk::io_data_value&, sdk::guid) override {
            std::error_code ec;
            target_item->read(ec);
        }
    };
    auto r = std::make_shared<reader>();
    r->target_item = item;
    item->add_subscriber(r);
    EXPECT_DEATH(extension_->push_now(sdk::plc_identifier("v"), good(sdk::io_value(1), 1)),
                 "blocking source call inside an item notification");
    r->target_item.reset();
}
#endif

// ---------------------------------------------------------------- blocking calls

struct form {
    const char* name;
    std::uint32_t features;
    bool single_thread;
};

class blocking_call_test : public source_test, public ::testing::WithParamInterface<form> {
protected:
    void SetUp() override {
        features_ = GetParam().features;
        single_thread_ = GetParam().single_thread;
        source_test::SetUp();
    }
};

constexpr std::uint32_t sync_only = 1 | 2 | 8 | 32;
constexpr std::uint32_t async_only = 1 | 4 | 16 | 64;

TEST_P(blocking_call_test, read_write_and_methods_work_whatever_the_form) {
    connect();
    extension_->set_value(sdk::plc_identifier("x"), good(sdk::io_value(1), 10));
    extension_->set_value(sdk::plc_identifier("y"), good(sdk::io_value(2), 20));
    // "x" is subscribed and holds a value: it is answered from the subscription.
    auto x = make_item("x", sdk::plc_identifier("x"));
    ASSERT_FALSE(source_->subscribe({x}, 0).failed());
    extension_->flush();
    extension_->push(sdk::plc_identifier("x"), good(sdk::io_value(11), 11));
    extension_->flush();
    extension_->clear_calls();

    const std::vector<sdk::plc_identifier> ids{sdk::plc_identifier("x"), sdk::plc_identifier("y"),
                                               sdk::plc_identifier("z")};
    sdk::read_result result;
    const auto read = source_->read_sync(ids, result);
    EXPECT_FALSE(read.failed()) << read.message();
    EXPECT_EQ(result.find(ids[0])->value, good(sdk::io_value(11), 11));
    EXPECT_EQ(result.find(ids[1])->value, good(sdk::io_value(2), 20));
    EXPECT_EQ(result.find(ids[2])->error.code(), 1);
    EXPECT_EQ(extension_->count("read_sync") + extension_->count("read_async"), 1u);
    EXPECT_EQ(extension_->calls().back().substr(extension_->calls().back().size() - 2), " 2");  // x not asked

    // Everything cached: the plug-in is not asked at all.
    extension_->clear_calls();
    EXPECT_TRUE(source_->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&ids[0], 1), result).is_none());
    EXPECT_EQ(extension_->count("read_sync") + extension_->count("read_async"), 0u);

    const std::vector<sdk::io_write_request> writes{{sdk::plc_identifier("y"), sdk::io_value(5)}};
    sdk::write_result wr{sdk::utility::data_view<const sdk::plc_identifier>(&ids[1], 1)};
    EXPECT_FALSE(source_->write_sync(writes, wr).failed());
    EXPECT_EQ(wr.find(ids[1])->error.code(), 0);
    EXPECT_EQ(extension_->writes().back().second, sdk::io_value(5));

    sdk::io_value out;
    EXPECT_FALSE(source_->method_sync(sdk::plc_identifier("m"), {}, sdk::io_value(3), out).failed());
    EXPECT_EQ(out, sdk::io_value(3));

    std::promise<std::pair<sdk::io_value, std::int32_t>> done;
    auto future = done.get_future();
    EXPECT_FALSE(source_
                     ->method_async(sdk::plc_identifier("fail"), {}, sdk::io_value(4),
                                    [&](const sdk::io_value& v, const sdk::io_error& e) {
                                        done.set_value({v, e.code()});
                                    })
                     .failed());
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get().second, 1);
}

INSTANTIATE_TEST_SUITE_P(forms, blocking_call_test,
                         ::testing::Values(form{"sync_only", sync_only, false}, form{"async_only", async_only, false},
                                           form{"both", all_features, false},
                                           form{"single_thread_async", async_only, true},
                                           form{"single_thread_sync", sync_only, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class async_completion_test : public source_test {
protected:
    void SetUp() override {
        features_ = async_only;
        source_test::SetUp();
    }
    error_code read(std::int32_t& entry_code) {
        const sdk::plc_identifier id("y");
        sdk::read_result result;
        auto e = source_->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&id, 1), result);
        entry_code = result.find(id)->error.code();
        return e;
    }
};

TEST_F(async_completion_test, refusals_broken_promises_and_the_wait_bound) {
    extension_->set_value(sdk::plc_identifier("y"), good(sdk::io_value(2), 20));
    std::int32_t entry = -1;

    extension_->set_completion(completion::refuse_late);
    EXPECT_EQ(read(entry).value(), 7);  // the refusal itself; the late completion changes nothing
    EXPECT_EQ(entry, 5);
    extension_->flush();

    extension_->set_completion(completion::drop);
    EXPECT_THROW(read(entry), std::future_error);

    source_->set_call_timeout(50ms);
    extension_->set_completion(completion::never);
    const auto timed_out = read(entry);
    EXPECT_EQ(timed_out.value(), 5);  // "no result"
    EXPECT_EQ(timed_out.category_name(), "generic");
    extension_->release_kept_callbacks();

    // A sync-only plug-in completes method_async before it returns, even on failure.
    extension_->set_features(sync_only);
    bool called = false;
    EXPECT_TRUE(source_
                    ->method_async(sdk::plc_identifier("fail"), {}, sdk::io_value(1),
                                   [&](const sdk::io_value&, const sdk::io_error& e) { called = e.code() == 1; })
                    .is_none());
    EXPECT_TRUE(called);
    extension_->set_features(1);
    sdk::io_value out;
    EXPECT_EQ(source_->method_sync(sdk::plc_identifier("m"), {}, sdk::io_value(1), out).value(), 6);
}

}  // namespace
}  // namespace lumo::kivo::io_test

#include <boost/dll/shared_library.hpp>

#include <fstream>

namespace lumo::kivo::io_test {
namespace {

bool module_mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// An error from a plug-in keeps the plug-in's module loaded after the source and everyone else let go of it: its
// category and diagnostics may live in that module.
TEST_F(source_test, plugin_error_keeps_the_library_loaded) {
    const std::string file = "libkivo_io_fake_plugin.so";
    auto library = std::make_shared<boost::dll::shared_library>(std::string(KIVO_TEST_BINARY_DIR) + "/" + file);
    auto& create = library->get<sdk::interfaces::create_io_instance2_function>("CreateIoInstance2");
    sdk::interfaces::io_extension* raw = nullptr;
    sdk::io_error created;
    create(&raw, nullptr, &created);
    ASSERT_NE(raw, nullptr);
    auto source =
        server_->make_source("plugin", sdk::interfaces::object_ptr<sdk::interfaces::io_extension>::adopt(raw), library);
    library.reset();
    const sdk::plc_identifier id("nothing");
    sdk::read_result result;
    error_code error = source->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&id, 1), result);
    ASSERT_NE(error.plugin(), nullptr);
    source.reset();
    EXPECT_TRUE(module_mapped(file));
    error.clear();
    EXPECT_FALSE(module_mapped(file));
}

}  // namespace
}  // namespace lumo::kivo::io_test
