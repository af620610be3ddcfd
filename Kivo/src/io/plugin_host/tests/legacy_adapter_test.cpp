// The adapter over the older-library fake, built as several variants of one C source.

#include <lumo/kivo/plugin_host/legacy_adapter.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

namespace sdk = iosdk::v2;
namespace ifc = iosdk::v2::interfaces;

using plugin_host_test::capture_sink;
using plugin_host_test::make_capture_sink;
using plugin_host_test::make_trace_logger;

class value_sink final : public sdk::make_object_implementation<ifc::io_variable_callback> {
public:
    sdk::io_error update(const sdk::io_data_value& value) override {
        std::lock_guard lock(mutex);
        values.push_back(value.value());
        return {};
    }
    std::mutex mutex;
    std::vector<sdk::io_value> values;
};

class method_sink final : public sdk::make_object_implementation<ifc::async_method_callback> {
public:
    void complete(const sdk::io_value& result, const sdk::io_error& error) override {
        value = result;
        code = error.code();
        done = true;
    }
    sdk::io_value value;
    std::int32_t code = -1;
    bool done = false;
};

class state_observer final : public ifc::io_connection_observer {
public:
    void state_changed(sdk::connectivity_state s) override { states.push_back(s); }
    std::vector<sdk::connectivity_state> states;
};

std::filesystem::path plugin_dir() {
    const char* dir = std::getenv("KIVO_TEST_BINARY_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(KIVO_TEST_BINARY_DIR);
}

class legacy_adapter_test : public ::testing::Test {
protected:
    io_source::extension_ptr load(std::string_view variant) {
        sink_ = make_capture_sink("%l %v");
        logger_ = make_trace_logger("legacy", sink_);
        std::error_code ec;
        auto library =
            load_plugin_library(plugin_dir() / ("libkivo_legacy_fake_" + std::string(variant) + ".so"), *logger_, ec);
        EXPECT_TRUE(library) << ec.message();
        return make_legacy_adapter("fake", std::move(library), logger_);
    }
    static sdk::config::store device_config() {
        sdk::config::store s;
        s.set("ip_address", sdk::io_value(std::string_view("127.0.0.1")));
        s.set("port", sdk::io_value(502));
        s.set("0", sdk::io_value(std::string_view("/dev/null")));
        return s;
    }
    std::string log() { return sink_->text(); }

    std::shared_ptr<capture_sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

sdk::plc_identifier id(const char* name) { return sdk::plc_identifier(sdk::plc_identifier::part(name)); }

TEST_F(legacy_adapter_test, configured_connected_subscribed_read_written_and_called) {
    auto adapter = load("full");
    EXPECT_EQ(std::string(adapter->internal_name().view()), "legacy-fake");
    EXPECT_EQ(adapter->version().value(), 0x0003000200010000ULL);
    EXPECT_EQ(static_cast<std::uint32_t>(adapter->features().bits()), 1U | 2U | 8U | 64U);
    const auto tpl = adapter->configuration_template();
    ASSERT_EQ(tpl.categories().size(), 2U);
    EXPECT_EQ(tpl.categories()[0].name().view(), "Connection Settings");
    const auto& params = tpl.categories()[1];
    ASSERT_EQ(params.options().size(), 2U);
    EXPECT_EQ(params.options()[0].display_name().view(), "device");
    EXPECT_FALSE(params.options()[0].optional());
    EXPECT_EQ(params.options()[1].display_name().view(), "Parameter 1");
    EXPECT_TRUE(params.options()[1].optional());

    EXPECT_EQ(adapter->connect().code(), static_cast<int>(io_extension_errc::not_initialized));
    ASSERT_EQ(adapter->init(device_config()).code(), 0);
    state_observer observer;
    ASSERT_EQ(adapter->start_connecting(&observer).code(), 0);
    EXPECT_EQ(adapter->connect().code(), static_cast<int>(io_extension_errc::already_connected));
    EXPECT_NE(log().find("info connected to 127.0.0.1:502 with /dev/null"), std::string::npos);
    EXPECT_NE(log().find("Received IOSIG_CONNECTIVITY from ioHandler: Connection established"), std::string::npos);
    ASSERT_EQ(observer.states.size(), 1U);  // connected once, although the library signalled it again

    // Subscribe: values delivered during the call reach the new callbacks; unknown type codes refuse the item.
    auto sink = sdk::interfaces::make_object<value_sink>();
    const sdk::io_subscribe_request requests[] = {
        {id("temp"), sink.get()}, {id("bad"), sink.get()}, {sdk::plc_identifier(5), sink.get()}};
    sdk::subscription_result subscribed;
    ASSERT_EQ(adapter->subscribe(100, requests, subscribed).code(), 0);
    {
        std::lock_guard lock(sink->mutex);
        ASSERT_GE(sink->values.size(), 1U);
        EXPECT_EQ(*sink->values[0].get_if<double>(), 21.5);
    }
    std::vector<sdk::subscription_id> ids;
    for (const auto& e : subscribed) {
        if (e.identifier == id("temp")) {
            EXPECT_EQ(e.data_type.type, sdk::io_data_type::double_);
            ids.push_back(e.id);
        } else if (e.identifier == id("bad")) {
            EXPECT_EQ(e.error.code(), 4);
        } else {
            EXPECT_EQ(e.error.code(), 6);  // numeric identifiers do not exist in the older interface
        }
    }
    ASSERT_EQ(ids.size(), 1U);

    // Write, then read back through the data callback; a failed read is reported per item.
    const sdk::io_write_request writes[] = {{id("counter"), sdk::io_value(static_cast<signed char>(-1))}};
    const sdk::plc_identifier written_ids[] = {id("counter")};
    sdk::write_result written{sdk::utility::data_view<const sdk::plc_identifier>(written_ids)};
    ASSERT_EQ(adapter->write_sync(writes, written).code(), 0);
    EXPECT_EQ(written.begin()->error.code(), 0);
    const sdk::plc_identifier reads[] = {id("counter"), id("missing")};
    sdk::read_result read{sdk::utility::data_view<const sdk::plc_identifier>(reads)};
    ASSERT_EQ(adapter->read_sync(reads, read).code(), 0);
    EXPECT_EQ(*read.begin()->value.value().get_if<long long>(), -1);
    EXPECT_EQ((read.begin() + 1)->error.code(), 2);

    // Methods: the result arrives through the function callback as JSON.
    const struct {
        const char* method;
        bool completes;
    } calls[] = {{"negative", true}, {"echo", true}, {"broken", false}};
    for (const auto& c : calls) {
        auto done = sdk::interfaces::make_object<method_sink>();
        ASSERT_EQ(adapter->call_method_async(id(c.method), {}, sdk::io_value(3), done).code(), 0) << c.method;
        EXPECT_EQ(done->done, c.completes) << c.method;
        if (std::string_view(c.method) == "negative") {
            EXPECT_EQ(*done->value.get_if<long long>(), -5);
        }
        if (std::string_view(c.method) == "echo") {
            EXPECT_EQ(*done->value.get_if<unsigned long long>(), 3U);
        }
    }
    EXPECT_NE(log().find("Failed to process function data.\n  what(): "), std::string::npos);
    auto failing = sdk::interfaces::make_object<method_sink>();
    EXPECT_EQ(adapter->call_method_async(id("fail"), {}, sdk::io_value(), failing).code(), 2);

    EXPECT_EQ(adapter->unsubscribe(ids).code(), 0);
    adapter->disconnect();
    adapter->disconnect();
    EXPECT_EQ(observer.states.back(), sdk::connectivity_state::disconnected);
    adapter->remove_connectivity_observer(&observer);
}

TEST_F(legacy_adapter_test, reduced_libraries_report_what_they_lack) {
    {
        auto minimal = load("minimal");
        EXPECT_EQ(static_cast<std::uint32_t>(minimal->features().bits()), 0U);
        // Without information: connection settings and ten generic parameters.
        const auto tpl = minimal->configuration_template();
        ASSERT_EQ(tpl.categories().size(), 2U);
        EXPECT_EQ(tpl.categories()[1].options().size(), 10U);
        const auto issues = minimal->verify_configuration(device_config());
        ASSERT_EQ(std::distance(issues.begin(), issues.end()), 1);
        EXPECT_EQ(issues.begin()->message.view(), "Unable to verify configuration");
        EXPECT_EQ(minimal->init(device_config()).code(), 0);
        sdk::subscription_result r;
        EXPECT_EQ(minimal->subscribe(100, {}, r).code(), 1);
        sdk::read_result rr;
        EXPECT_EQ(minimal->read_sync({}, rr).code(), 1);
    }
    {
        auto half = load("half_subscribe");
        EXPECT_EQ(half->init(device_config()).code(), static_cast<int>(io_extension_errc::incomplete_subscription));
        EXPECT_EQ(half->connect().code(), static_cast<int>(io_extension_errc::not_initialized));
    }
    {
        auto old = load("old_interface");
        EXPECT_EQ(std::string(old->internal_name().view()), "legacy-fake");
        EXPECT_EQ(old->init(device_config()).code(), static_cast<int>(io_extension_errc::api_version_outdated));
    }
    {
        auto full = load("full");
        sdk::config::store missing = device_config();
        missing.remove("0");
        EXPECT_EQ(full->init(missing).code(), static_cast<int>(io_extension_errc::missing_parameter));
        EXPECT_NE(log().find("Required parameter 'device' not found."), std::string::npos);
        sdk::config::store wrong = device_config();
        wrong.set("port", sdk::io_value(70000));
        EXPECT_EQ(full->init(wrong).code(), 3);
        EXPECT_EQ(full->verify_option("port", sdk::io_value(70000)).message.view(), "Value too large");
        EXPECT_EQ(full->verify_option("7", sdk::io_value(std::string_view("x"))).message.view(),
                  "Option does not exist");
        sdk::config::store refused = device_config();
        refused.set("ip_address", sdk::io_value(std::string_view("refuse")));
        ASSERT_EQ(full->init(refused).code(), 0);
        state_observer observer;
        full->add_connectivity_observer(&observer);
        EXPECT_EQ(full->connect().code(), static_cast<int>(io_extension_errc::initialization_error));
        EXPECT_EQ(observer.states,
                  (std::vector{sdk::connectivity_state::connected, sdk::connectivity_state::disconnected}));
        full->remove_connectivity_observer(&observer);
    }
}

class ordered_observer final : public ifc::io_connection_observer {
public:
    void state_changed(sdk::connectivity_state s) override {
        // Deliveries never overlap: a second one inside the first would see busy set.
        if (busy.exchange(true)) overlapped = true;
        states.push_back(s);
        busy = false;
    }
    std::atomic<bool> busy{false};
    bool overlapped = false;
    std::vector<sdk::connectivity_state> states;
};

TEST_F(legacy_adapter_test, state_changes_from_two_library_threads_reach_observers_once_and_in_order) {
    auto adapter = load("full");
    ASSERT_EQ(adapter->init(device_config()).code(), 0);
    ordered_observer observer;
    adapter->add_connectivity_observer(&observer);
    ASSERT_EQ(adapter->connect().code(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto done = sdk::interfaces::make_object<method_sink>();
            EXPECT_EQ(adapter->call_method_async(id("flap"), {}, sdk::io_value(), done).code(), 0);
        });
    }
    for (auto& t : threads) t.join();
    adapter->remove_connectivity_observer(&observer);
    EXPECT_FALSE(observer.overlapped);
    ASSERT_GE(observer.states.size(), 2U);
    for (std::size_t i = 1; i < observer.states.size(); ++i)
        ASSERT_NE(observer.states[i], observer.states[i - 1]) << "at " << i;
    EXPECT_EQ(observer.states.back(), sdk::connectivity_state::connected);
    adapter->disconnect();
}

TEST(legacy_info, layouts_are_read_and_unknown_ones_refused) {
    IoParameterInfo params[3] = {{"p", nullptr, 1, {}}, {nullptr, "d", 0, {}}, {nullptr, nullptr, 0, {}}};
    IoInfo record{IOINFO_LAYOUT_1, IOINFO_INTERFACE_VERSION, "n", nullptr, 5, params, 3, 1};
    legacy_io_info info;
    ASSERT_TRUE(read_io_info(&record, info));
    EXPECT_FALSE(info.without_connection_settings);  // layout 1 has no flag
    EXPECT_EQ(info.parameter_count, 3U);
    ASSERT_EQ(info.parameters.size(), 3U);
    EXPECT_EQ(info.parameters[0].name, "p");
    EXPECT_FALSE(info.description);
    record.layout = IOINFO_LAYOUT_2;
    record.parameters = nullptr;
    ASSERT_TRUE(read_io_info(&record, info));
    EXPECT_TRUE(info.without_connection_settings);
    EXPECT_TRUE(info.parameters.empty());
    record.layout = 42;
    info.version = 99;
    EXPECT_FALSE(read_io_info(&record, info));
    EXPECT_FALSE(read_io_info(nullptr, info));
    EXPECT_EQ(info.version, 99U);
}

}  // namespace
}  // namespace lumo::kivo
