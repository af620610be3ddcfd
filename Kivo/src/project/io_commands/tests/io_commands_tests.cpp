// The "io" command area through the API: frames in, frames out, over a real project with fake plug-in sources.

#include <lumo/kivo/io_commands/client_io.hpp>
#include <lumo/kivo/io_commands/io_commands.hpp>
#include <lumo/kivo/io_commands/testing/io_api_harness.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumo::kivo {
namespace {

using lumo::json;
using namespace std::chrono_literals;
namespace sdk = lumo::iosdk::v2;
namespace io = kivoshell3::io;

sdk::io_data_value good(sdk::io_value v) {
    return sdk::io_data_value(std::move(v), sdk::io_timestamp(1), sdk::io_data_value::value_quality::good);
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return f();
}

json item_not_found() { return {{"errc", 1}, {"category", "lumo:kivo:api:io"}, {"message", "item not found"}}; }

TEST(ErrorJson, EveryAlternativeAndZeroCodes) {
    const auto& plugin_category = sdk::generic_io_error_category();
    sdk::io_error_diagnostics_generic diagnostics;
    diagnostics.set("line", sdk::io_value(std::int64_t{7}));
    const sdk::io_error with_diagnostics(5, plugin_category, std::move(diagnostics));
    const struct {
        error_code error;
        json expected;
    } rows[] = {
        {error_code{}, nullptr},
        {error_code{std::error_code()}, nullptr},
        {error_code{sdk::io_error()}, nullptr},
        {error_code{io::make_error_code(io::io_errc::item_not_found)}, item_not_found()},
        {error_code{io::make_error_code(io::io_errc::expectation_failed)},
         {{"errc", 6}, {"category", "lumo:kivo:api:io"}, {"message", "expectation failed"}}},
        {error_code{std::error_code(42, io::io_error_category())},
         {{"errc", 42}, {"category", "lumo:kivo:api:io"}, {"message", "(unknown error)"}}},
        {error_code{sdk::io_error(3, plugin_category)},
         {{"errc", 3},
          {"category", plugin_category.name()},
          {"message", std::string(plugin_category.message(3).view())},
          {"diagnostics", json::object()}}},
        {error_code{with_diagnostics, std::shared_ptr<const void>()},
         {{"errc", 5},
          {"category", plugin_category.name()},
          {"message", std::string(plugin_category.message(5).view())},
          {"diagnostics", {{"line", 7}}}}},
    };
    for (const auto& row : rows) EXPECT_EQ(api::to_json(row.error), row.expected) << row.expected.dump();
}

class IoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fake = h.add_source("fake");
        other = h.add_source("other");
        h.project()->set_access_group_rights({{"readonly", item_access_right_list::parse("all:1")},
                                              {"writeonly", item_access_right_list::parse("all:2")}});
        for (const char* alias : {"a", "b"}) h.define(alias, "fake");
        h.define("c", "other");
        h.define("audited", "fake", [](auto& d) { d.flags.auditable = true; });
        h.define("ro", "fake", [](auto& d) { d.access_group = "readonly"; });
        h.define("wo", "fake", [](auto& d) { d.access_group = "writeonly"; });
        h.define("limited", "fake", [](auto& d) {
            d.display_limits = item_config::item_t::limits_t{std::int64_t{0}, std::string("b")};
            d.number_of_decimals = 2;
            d.label = "Level";
        });
        for (const char* alias : {"a", "b", "audited", "ro", "wo", "limited"})
            fake->set_value(sdk::plc_identifier(alias), good(sdk::io_value(std::int64_t{10})));
        fake->set_value(sdk::plc_identifier("b"), good(sdk::io_value(2.5)));
        other->set_value(sdk::plc_identifier("c"), good(sdk::io_value("text")));
    }

    // Subscribes and waits until each alias has had its first "item.info".
    void subscribe(testing::harness_client& c, const std::vector<std::string>& aliases) {
        const auto r = c.call("io.subscribe", aliases);
        ASSERT_EQ(r["error"], nullptr) << r.dump();
        for (const auto& alias : aliases)
            ASSERT_TRUE(eventually([&] {
                for (const auto& f : c.frames_of("item.info"))
                    if (f["data"]["item_alias"] == alias) return true;
                return false;
            })) << alias;
    }

    testing::io_api_harness h;
    io_test::fake_extension::ptr fake;
    io_test::fake_extension::ptr other;
};

TEST_F(IoCommands, ReadTable) {
    auto& c = h.connect();
    const struct {
        json aliases;
        json data;
    } rows[] = {
        {json::array(), json::object()},
        {{"a", "missing"}, {{"a", 10}, {"missing", nullptr}}},
        {{"b", "c", "b"}, {{"b", 2.5}, {"c", "text"}}},
        {{"wo", "ro"}, {{"wo", nullptr}, {"ro", 10}}},  // write without read: not read at all
    };
    for (const auto& row : rows) {
        fake->clear_calls();
        const auto r = c.call("io.read", row.aliases);
        EXPECT_EQ(r["error"], nullptr);
        EXPECT_EQ(r["data"], row.data) << row.aliases.dump();
    }
    // Both items of one source in one plug-in read.
    fake->clear_calls();
    c.call("io.read", {"a", "b", "ro"});
    EXPECT_EQ(fake->count("read_sync"), 1u);

    // Not an array of strings: malformed before the handler runs.
    const auto bad = c.call("io.read", {{"a", 1}});
    EXPECT_NE(bad["error"], nullptr);
}

TEST_F(IoCommands, ReadItemInfoTable) {
    auto& c = h.connect();
    const auto r = c.call("io.read_item_info", {"limited", "missing", "c", "ro", "limited", "wo"});
    ASSERT_EQ(r["error"], nullptr) << r.dump();
    const auto& d = r["data"];
    EXPECT_FALSE(d.contains("missing"));
    EXPECT_EQ(d.size(), 4u);
    // The bound maximum shows the other item's current value; its own value decides the value type.
    EXPECT_EQ(d["limited"]["max"], 2.5);
    EXPECT_EQ(d["limited"]["min"], 0);
    EXPECT_EQ(d["limited"]["digits"], 2);
    EXPECT_EQ(d["limited"]["label"], "Level");
    EXPECT_EQ(d["limited"]["value_type"], "int");
    EXPECT_EQ(d["limited"]["access"], json({"read", "write", "lock"}));
    EXPECT_EQ(d["limited"]["prewarn"], json({{"max", nullptr}, {"min", nullptr}}));
    EXPECT_EQ(d["c"]["value_type"], "string");
    EXPECT_EQ(d["ro"]["access"], json({"read"}));
    EXPECT_EQ(d["wo"]["access"], json({"write"}));
    EXPECT_EQ(d["wo"]["value_type"], "int");
}

TEST_F(IoCommands, WriteTableOverTwoSources) {
    auto& c = h.connect();
    subscribe(c, {"a", "b", "c", "audited", "ro"});
    fake->clear_calls();
    other->clear_calls();
    const auto r =
        c.call("io.write", {{"values", {{"a", 1}, {"b", 2}, {"c", 3}, {"audited", 4}, {"ro", 5}, {"nobody", 6}}}});
    ASSERT_EQ(r["error"], nullptr) << r.dump();
    EXPECT_EQ(r["data"]["a"], nullptr);
    EXPECT_EQ(r["data"]["c"], nullptr);
    EXPECT_EQ(r["data"]["audited"], nullptr);
    EXPECT_EQ(r["data"]["nobody"], item_not_found());
    EXPECT_EQ(r["data"]["ro"], json({{"errc", 2}, {"category", "lumo:kivo:api:io"}, {"message", "no write access"}}));
    // One write per source for the whole batch.
    EXPECT_EQ(fake->count("write_sync"), 1u);
    EXPECT_EQ(other->count("write_sync"), 1u);

    // The audit trail holds the auditable item only, with the value it had.
    const auto records = h.records()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sub_type, "writeDirect");
    EXPECT_EQ(records[0].user, "tester");
    EXPECT_EQ(records[0].data, json({{"itemAlias", "audited"}, {"newValue", 4}, {"oldValue", 10}, {"version", 0}}));

    // Exactly one alias: its error is the command's error and there is no data.
    const auto single = c.call("io.write", {{"values", {{"nobody", 1}}}});
    EXPECT_EQ(single["error"], item_not_found());
    EXPECT_EQ(single["data"], nullptr);
    const auto ok = c.call("io.write", {{"values", {{"a", 1}}}});
    EXPECT_EQ(ok["error"], nullptr);
    EXPECT_EQ(ok["data"], json({{"a", nullptr}}));
    EXPECT_EQ(c.call("io.write", {{"values", json::object()}})["data"], json::object());

    // Direct: a defined but unsubscribed item is written; an undefined one is the I/O server's "item not found".
    h.define("idle", "fake", [](auto& d) { d.flags.auditable = true; });
    EXPECT_EQ(c.call("io.write", {{"values", {{"idle", 1}}}})["error"], item_not_found());
    const auto direct = c.call("io.write", {{"values", {{"idle", 1}, {"undefined", 1}}}, {"direct", true}});
    EXPECT_EQ(direct["data"]["idle"], nullptr);
    EXPECT_EQ(direct["data"]["undefined"]["errc"], 4);
    EXPECT_EQ(direct["data"]["undefined"]["category"], "lumo:kivo:io_server");
    // The unsubscribed item had no cached value and the fake has none to read: the old value is null.
    const auto later = h.records()->records();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[1].data["oldValue"], nullptr);

    // A failing plug-in write still has its audit record, written before the write.
    fake->fail_writes_of(sdk::plc_identifier("audited"), sdk::make_io_error(sdk::io_errc::not_found));
    const auto failed = c.call("io.write", {{"values", {{"audited", 9}}}});
    EXPECT_NE(failed["error"], nullptr);
    EXPECT_TRUE(failed["error"].contains("diagnostics"));
    EXPECT_EQ(h.records()->records().size(), 3u);

    // Keys are snake_case only.
    EXPECT_NE(c.call("io.compare_exchange", {{"itemAlias", "a"}, {"expected", 1}, {"desired", 2}})["error"], nullptr);
}

TEST_F(IoCommands, CompareExchangeFramesAndRace) {
    auto& c = h.connect();
    subscribe(c, {"audited", "a"});
    ASSERT_TRUE(eventually([&] { return !h.project()->io_server()->find_item("audited")->get_value().empty(); }));

    const auto differ = c.call("io.compare_exchange", {{"item_alias", "audited"}, {"expected", 1}, {"desired", 2}});
    EXPECT_EQ(differ["error"],
              json({{"errc", 6}, {"category", "lumo:kivo:api:io"}, {"message", "expectation failed"}}));
    EXPECT_EQ(differ["data"], 10);
    EXPECT_TRUE(h.records()->records().empty());

    const auto match = c.call("io.compare_exchange", {{"item_alias", "audited"}, {"expected", 10}, {"desired", 11}});
    EXPECT_EQ(match["error"], nullptr);
    EXPECT_EQ(match["data"], nullptr);
    const auto records = h.records()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sub_type, "writeCmpxchg");
    EXPECT_EQ(records[0].data["oldValue"], 10);
    EXPECT_EQ(records[0].data["newValue"], 11);

    EXPECT_EQ(c.call("io.compare_exchange", {{"item_alias", "b"}, {"expected", 1}, {"desired", 2}})["error"],
              item_not_found());

    // Two clients race on the same expectation: exactly one wins.
    auto& d = h.connect();
    ASSERT_TRUE(eventually([&] { return !h.project()->io_server()->find_item("a")->get_value().empty(); }));
    std::atomic<int> wins{0};
    std::atomic<int> expectation_failures{0};
    auto race = [&](testing::harness_client& client, int desired) {
        const auto r =
            client.call("io.compare_exchange", {{"item_alias", "a"}, {"expected", 10}, {"desired", desired}});
        if (r["error"].is_null())
            ++wins;
        else if (r["error"]["errc"] == 6)
            ++expectation_failures;
    };
    std::thread t1(race, std::ref(c), 100);
    std::thread t2(race, std::ref(d), 200);
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(expectation_failures.load(), 1);
}

TEST_F(IoCommands, SubscriptionFramesAndOrder) {
    auto& c = h.connect();
    EXPECT_EQ(c.call("io.subscribe", {"a", "a", "c"})["data"], json::object());
    ASSERT_TRUE(
        eventually([&] { return c.frames_of("io.values").size() >= 1 && c.frames_of("item.info").size() >= 2; }));
    EXPECT_EQ(client_io::of(*c.context)->subscription_count(), 2u);
    EXPECT_EQ(c.call("io.subscribe", {"a"})["error"], nullptr);
    EXPECT_EQ(client_io::of(*c.context)->subscription_count(), 2u);

    const auto info = c.frames_of("item.info").front()["data"];
    for (const char* key : {"item_alias", "value_type", "data_type", "access", "digits", "unit", "label", "min", "max",
                            "step", "warn", "prewarn", "tolerances", "discrete"})
        EXPECT_TRUE(info.contains(key)) << key;
    EXPECT_EQ(info["digits"], -1);
    EXPECT_TRUE(info["tolerances"].is_object());

    // "item.info" of an alias comes before its first value.
    std::vector<std::string> order;
    for (const auto& f : c.frames()) {
        if (f["cmd"] == "item.info" && f["data"]["item_alias"] == "a") order.push_back("info");
        if (f["cmd"] == "io.values" && f["data"].contains("a")) order.push_back("value");
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "info");

    fake->push(sdk::plc_identifier("a"), good(sdk::io_value(std::int64_t{77})));
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : c.frames_of("io.values"))
            if (f["data"].contains("a") && f["data"]["a"] == 77) return true;
        return false;
    }));

    // Unsubscribe: one closing "item.info" before the response, nothing of "a" after it.
    const std::size_t before = c.session->frame_count();
    const auto r = c.call("io.unsubscribe", {"a", "never"});
    EXPECT_EQ(r["data"], json::object());
    const auto frames = c.frames();
    std::size_t closing = 0;
    std::size_t response = 0;
    for (std::size_t i = before; i < frames.size(); ++i) {
        if (frames[i]["cmd"] == "item.info" && frames[i]["data"]["item_alias"] == "a") closing = i;
        if (frames[i].contains("id")) response = i;
    }
    ASSERT_GT(closing, 0u);
    EXPECT_LT(closing, response);
    EXPECT_EQ(frames[closing]["data"]["value_type"], nullptr);
    EXPECT_EQ(frames[closing]["data"]["access"], json::array());
    fake->push(sdk::plc_identifier("a"), good(sdk::io_value(std::int64_t{78})));
    other->push(sdk::plc_identifier("c"), good(sdk::io_value("after")));
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : c.frames_of("io.values"))
            if (f["data"].contains("c") && f["data"]["c"] == "after") return true;
        return false;
    }));
    for (std::size_t i = response; i < c.frames().size(); ++i) EXPECT_FALSE(c.frames()[i]["data"].contains("a"));

    // A failed subscription closes once, with "value_type" "error", and leaves the table.
    c.call("io.subscribe", {"undefined"});
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : c.frames_of("item.info"))
            if (f["data"]["item_alias"] == "undefined") return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return client_io::of(*c.context)->subscription_count() == 1u; }));
    std::size_t closings = 0;
    for (const auto& f : c.frames_of("item.info"))
        if (f["data"]["item_alias"] == "undefined") {
            ++closings;
            EXPECT_EQ(f["data"]["value_type"], "error");
        }
    EXPECT_EQ(closings, 1u);

    // Refresh: a subscribed alias answers null; an unknown single alias fails the command.
    EXPECT_EQ(c.call("io.refresh_info", {"c"})["data"], json({{"c", nullptr}}));
    EXPECT_EQ(c.call("io.refresh_info", {"zzz"})["error"], item_not_found());
    EXPECT_EQ(c.call("io.refresh_info", {"c", "zzz"})["data"], json({{"c", nullptr}, {"zzz", item_not_found()}}));
}

TEST_F(IoCommands, UnboundClientCannotSubscribe) {
    // Requests routed to the project from a client bound to none: there is no bound project to subscribe in.
    auto c = std::make_shared<client_context>(nullptr);
    io::subscribe_handler handler{h.project()};
    api::request_context ctx;
    ctx.client = c;
    api::no_result_t none;
    error_code error;
    handler(ctx, {"a"}, none, error);
    EXPECT_EQ(api::to_json(error),
              json({{"errc", 2147483647}, {"category", "lumo:kivo:api:generic"}, {"message", "(unknown error)"}}));
    // Without a client at all (an internal caller) likewise, instead of a crash.
    ctx.client.reset();
    error.clear();
    io::unsubscribe_handler{h.project()}(ctx, {"a"}, none, error);
    EXPECT_EQ(error.value(), 2147483647);
}

// Values keep arriving on the plug-in's thread while the client unsubscribes and then goes away.
TEST_F(IoCommands, CloseWhileValuesAreDelivered) {
    auto& c = h.connect();
    subscribe(c, {"a", "b"});
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (std::int64_t i = 0; !stop.load() && i < 20000; ++i) {
            fake->push_now(sdk::plc_identifier("a"), good(sdk::io_value(i)));
            fake->push_now(sdk::plc_identifier("b"), good(sdk::io_value(static_cast<double>(i))));
        }
    });
    ASSERT_TRUE(eventually([&] { return c.frames_of("io.values").size() > 5; }));
    EXPECT_EQ(c.call("io.unsubscribe", {"a"})["error"], nullptr);
    const auto after = c.session->frame_count();
    c.session->disconnect();
    stop = true;
    pusher.join();
    for (std::size_t i = after; i < c.frames().size(); ++i) EXPECT_FALSE(c.frames()[i]["data"].contains("a"));
}

TEST_F(IoCommands, MethodOutcomes) {
    {
        std::lock_guard lock(h.items()->mutex);
        item_config::method_t m;
        m.alias = "echo";
        m.plc_identifier = sdk::plc_identifier("echo");
        m.io_source = "methods";
        m.flags.auditable = true;
        h.items()->config.methods.insert(m);
        m.alias = "broken";
        m.plc_identifier = sdk::plc_identifier("fail");
        h.items()->config.methods.insert(m);
    }
    const auto sync_features = io_test::all_features & ~static_cast<std::uint32_t>(sdk::io_features::methods_async);
    struct row {
        const char* name;
        std::uint32_t features;
        io_test::completion how;
        bool result_frame;  // a result message follows
        bool response_error;
    };
    const row rows[] = {
        {"sync", sync_features, io_test::completion::immediate, true, false},
        {"async-inline", io_test::all_features, io_test::completion::immediate, true, false},
        {"async-later", io_test::all_features, io_test::completion::deferred, true, false},
        {"dropped", io_test::all_features, io_test::completion::drop, false, false},
        {"refused", io_test::all_features, io_test::completion::refuse, false, true},
    };
    auto& c = h.connect();
    for (const auto& r : rows) {
        h.project()->io_server()->remove_source("methods");
        auto ext = io_test::fake_extension::create(r.features);
        ext->set_completion(r.how);
        h.project()->io_server()->add_source(h.project()->io_server()->make_source("methods", ext));
        const auto records_before = h.records()->records().size();
        const auto response = c.call("io.method", {{"name", "echo"}, {"params", {{"x", 1}}}});
        const auto id = response["id"];
        EXPECT_EQ(response["error"].is_null(), !r.response_error) << r.name << response.dump();
        if (!r.response_error) {
            EXPECT_EQ(response["data"], json::object()) << r.name;
        }
        EXPECT_EQ(h.records()->records().size(), records_before + 1) << r.name;  // recorded before the call
        ext->flush();
        // Result frames: every frame of the id other than the response itself.
        const auto result_frames = [&] {
            std::vector<json> found;
            for (const auto& f : c.frames_of("io.method"))
                if (f["id"] == id && f != response) found.push_back(f);
            return found;
        };
        std::vector<json> results = result_frames();
        if (r.result_frame) {
            ASSERT_TRUE(eventually([&] {
                results = result_frames();
                return !results.empty();
            })) << r.name;
            ASSERT_EQ(results.size(), 1u) << r.name;
            EXPECT_EQ(results[0]["data"], json({{"x", 1}})) << r.name;
            EXPECT_EQ(results[0]["error"], nullptr) << r.name;
            EXPECT_EQ(results[0]["fragmented"], false);
        } else {
            EXPECT_TRUE(results.empty()) << r.name;
        }
        if (std::string_view(r.name) == "sync") {
            // A synchronous plug-in's result comes first, then the response, under one id.
            std::vector<json> both;
            for (const auto& f : c.frames_of("io.method"))
                if (f["id"] == id) both.push_back(f);
            ASSERT_EQ(both.size(), 2u);
            EXPECT_EQ(both[0]["data"], json({{"x", 1}}));
            EXPECT_EQ(both[1]["data"], json::object());
        }
    }
    // Synchronous failure: the error in the response, no result message.
    const auto failed = c.call("io.method", {{"name", "broken"}, {"params", nullptr}});
    EXPECT_EQ(failed["data"], nullptr);
    EXPECT_TRUE(failed["error"].contains("diagnostics"));
    const auto unknown = c.call("io.method", {{"name", "nothing"}, {"params", 1}});
    EXPECT_EQ(unknown["error"]["errc"], 5);
    EXPECT_EQ(unknown["error"]["category"], "lumo:kivo:io_server");
    EXPECT_NE(c.call("io.method", {{"name", "echo"}})["error"], nullptr);  // "params" is required
}

}  // namespace
}  // namespace lumo::kivo
