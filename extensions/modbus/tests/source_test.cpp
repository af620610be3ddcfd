// The sources through the host's interface: both plug-ins loaded as the server loads them, reads, writes,
// connectivity and reconnection against the fake gateway, and polled subscriptions.

#include <gtest/gtest.h>
#include <boost/dll/library_info.hpp>
#include <boost/dll/shared_library.hpp>

#include <lumo/modbus/sources.hpp>

#include "support/fake_gateway.hpp"
#include "support/test_host.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using namespace lumo::modbus;
using namespace lumo::modbus::test;
using ifc::object_ptr;
using state = v2::connectivity_state;

std::string plugin_path(const char* target) {
    return std::string{KIVO_TEST_BINARY_DIR} + "/plugins/lib" + target + ".so";
}

v2::config::store gateway_config(std::uint16_t port, std::uint64_t start_address = 0) {
    v2::config::store s;
    s.set("gateway.address", v2::io_value{"127.0.0.1"});
    s.set("gateway.port", v2::io_value{static_cast<unsigned short>(port)});
    s.set("tweaks.start_address", v2::io_value{static_cast<unsigned long long>(start_address)});
    return s;
}

std::vector<read_entry> read(ifc::io_extension& source, const std::vector<v2::plc_identifier>& ids) {
    auto done = ifc::make_object<read_completion>();
    auto future = done->done.get_future();
    EXPECT_FALSE(source.read_async(ids, done));
    return wait_result(future);
}

std::vector<std::pair<std::int32_t, std::string>> write(ifc::io_extension& source,
                                                        const std::vector<v2::io_write_request>& requests) {
    auto done = ifc::make_object<write_completion>();
    auto future = done->done.get_future();
    EXPECT_FALSE(source.write_async(requests, done));
    return wait_result(future);
}

// A source of the static library, started and connected, released by the fixture as the server does it.
class ModbusSourceTest : public ::testing::Test {
protected:
    void start(std::uint64_t start_address = 0) {
        source_ = object_ptr<modbus_tcp_source>::adopt(new modbus_tcp_source(&context_));
        source_->set_reconnect_unit(std::chrono::milliseconds(50));
        ASSERT_FALSE(source_->init(gateway_config(gateway_.port(), start_address)));
        ASSERT_FALSE(source_->start_connecting(&observer_));
    }
    void TearDown() override {
        if (source_) {
            source_->disconnect();
            source_->remove_connectivity_observer(&observer_);
            source_.reset();
        }
    }

    fake_gateway gateway_;
    test_context context_;
    recording_observer observer_;
    object_ptr<modbus_tcp_source> source_;
};

TEST(ModbusPluginLoading, BothPluginsExportOnlyTheirFactoryAndCreateSources) {
    struct row {
        const char* target;
        const char* name;
    };
    for (const row& r : {row{"modbus_tcp_plugin", "modbus.tcp.lumo"}, row{"modbus_tls_plugin", "modbus.tls.lumo"}}) {
        boost::dll::library_info info{plugin_path(r.target)};
        EXPECT_EQ(info.symbols(), std::vector<std::string>{"CreateIoInstance2"}) << r.target;
        boost::dll::shared_library library{plugin_path(r.target)};
        auto& create = library.get<ifc::create_io_instance2_function>("CreateIoInstance2");
        ifc::io_extension* out = reinterpret_cast<ifc::io_extension*>(&library);
        v2::io_error error;
        create(&out, nullptr, &error);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(error, v2::io_errc::invalid_backend_context);
        test_context context;
        create(&out, &context, &error);
        ASSERT_NE(out, nullptr);
        EXPECT_FALSE(error);
        auto source = object_ptr<ifc::io_extension>::adopt(out);
        EXPECT_EQ(source->internal_name().view(), r.name);
        EXPECT_EQ(source->features().bits(), 21u);
    }
}

TEST(ModbusPluginLoading, LoadedPluginReadsWritesAndSubscribesEndToEnd) {
    fake_gateway gateway;
    gateway.holding[0] = 4321;
    boost::dll::shared_library library{plugin_path("modbus_tcp_plugin")};
    auto& create = library.get<ifc::create_io_instance2_function>("CreateIoInstance2");
    test_context context;
    recording_observer observer;
    ifc::io_extension* out = nullptr;
    v2::io_error error;
    create(&out, &context, &error);
    auto source = object_ptr<ifc::io_extension>::adopt(out);
    ASSERT_FALSE(source->verify_configuration(gateway_config(gateway.port(), 1)).begin() !=
                 source->verify_configuration(gateway_config(gateway.port(), 1)).end());
    ASSERT_FALSE(source->init(gateway_config(gateway.port(), 1)));
    ASSERT_FALSE(source->start_connecting(&observer));
    ASSERT_TRUE(observer.wait_for(state::connected));
    EXPECT_EQ(source->start_connecting(&observer).code(), 5);

    const auto values = read(*source, {v2::plc_identifier{"40001", std::uint64_t{1}}});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, v2::io_value{static_cast<unsigned short>(4321)});
    EXPECT_EQ(values[0].quality, 1);
    const auto written = write(*source, {{v2::plc_identifier{"40002", std::uint64_t{1}}, v2::io_value{77}}});
    EXPECT_EQ(written[0].first, 0);
    EXPECT_EQ(gateway.holding[1], 77);

    auto sink = ifc::make_object<value_sink>();
    const v2::io_subscribe_request request{v2::plc_identifier{"40001", std::uint64_t{1}}, sink.get()};
    v2::subscription_result subscribed;
    EXPECT_FALSE(
        source->subscribe(50, v2::utility::data_view<const v2::io_subscribe_request>{&request, 1}, subscribed));
    ASSERT_TRUE(sink->wait_for(2));
    EXPECT_EQ(sink->values()[0].value(), v2::io_value{static_cast<unsigned short>(4321)});
    std::vector<v2::subscription_id> handles;
    for (const auto& entry : subscribed) handles.push_back(entry.id);
    EXPECT_FALSE(source->unsubscribe(handles));

    source->disconnect();
    source->remove_connectivity_observer(&observer);
    EXPECT_TRUE(observer.wait_for(state::disconnected));
    source.reset();
    EXPECT_EQ(observer.states().front(), state::connecting);
}

TEST_F(ModbusSourceTest, ReadsKeepEntriesApartAndExceptionsFailOnlyTheirEntry) {
    gateway_.holding[0] = 0xFFFF;
    gateway_.coils[0] = true;
    gateway_.input[4] = 9;
    start(1);
    ASSERT_TRUE(observer_.wait_for(state::connected));
    gateway_.set_script([](const bytes& frame) -> std::optional<fake_gateway::action> {
        if (frame[7] == 4) return fake_gateway::action{fake_gateway::response(frame, {0x84, 2})};
        return std::nullopt;
    });
    const std::vector<v2::plc_identifier> ids = {
        {"40001", std::uint64_t{1}}, {"00001", std::uint64_t{1}}, {"30005", std::uint64_t{1}}, {"40001", "1"},
        {"2001", std::uint64_t{1}},  {"40000", std::uint64_t{1}}, {"40001", std::uint64_t{1}},
    };
    const auto entries = read(*source_, ids);
    ASSERT_EQ(entries.size(), ids.size());
    EXPECT_EQ(entries[0].value, v2::io_value{static_cast<unsigned short>(65535)});
    EXPECT_EQ(entries[0].value.type().type, v2::io_data_type::u16);
    EXPECT_EQ(entries[1].value, v2::io_value{true});
    EXPECT_EQ(entries[2].code, 6);  // the device refused it
    EXPECT_EQ(entries[2].category, "lumo.modbus");
    for (std::size_t i : {3u, 4u, 5u}) EXPECT_EQ(entries[i].code, 1) << i;
    // The same identifier twice gets both its results.
    EXPECT_EQ(entries[6].value, v2::io_value{static_cast<unsigned short>(65535)});
    EXPECT_TRUE(context_.has_log("Failed to read: illegal data access\n"));
    const auto frames = gateway_.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], (bytes{0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}));
    EXPECT_EQ(gateway_.connections(), 1u);
}

TEST_F(ModbusSourceTest, WritesCheckTypesAndRegistersPerEntry) {
    start(1);
    ASSERT_TRUE(observer_.wait_for(state::connected));
    const auto results = write(*source_, {
                                             {{"40001", std::uint64_t{1}}, v2::io_value{1234}},
                                             {{"10001", std::uint64_t{1}}, v2::io_value{true}},
                                             {{"00002", std::uint64_t{1}}, v2::io_value{true}},
                                             {{"40002", std::uint64_t{1}}, v2::io_value{70000u}},
                                             {{"40002", std::uint64_t{1}}, v2::io_value{"abc"}},
                                             {{"40002", std::uint64_t{1}}, v2::io_value{-1}},
                                             {{"4", std::uint64_t{1}}, v2::io_value{1}},
                                         });
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {0, "generic"}, {8, "lumo.modbus"}, {0, "generic"}, {3, "generic"},
        {3, "generic"}, {3, "generic"},     {1, "generic"}};
    EXPECT_EQ(results, expected);
    EXPECT_EQ(gateway_.holding[0], 1234);
    EXPECT_TRUE(gateway_.coils[1]);
    const auto frames = gateway_.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (bytes{0, 0, 0, 0, 0, 6, 1, 6, 0, 0, 0x04, 0xD2}));
}

TEST_F(ModbusSourceTest, ReconnectsWithGrowingDelayToARestartingPeer) {
    const std::uint16_t port = gateway_.port();
    gateway_.stop();
    start();
    // Refused connections: the waits grow (1, 1, 2 ... units) and only one loop runs.
    ASSERT_TRUE(context_.wait_for_log("Waiting 2s until reconnecting..."));
    for (int i = 0; i < 5; ++i) {
        const auto entries = read(*source_, {{"40001", std::uint64_t{1}}});
        EXPECT_EQ(entries[0].code, 4);
    }
    EXPECT_TRUE(context_.has_log("Failed to read.\n  error_code(): lumo.modbus:4:not connected\n"));
    EXPECT_TRUE(context_.has_log("Failed to reconnect to gateway.\n  error_code(): "));
    gateway_.start(port);
    ASSERT_TRUE(observer_.wait_for(state::connected));
    EXPECT_FALSE(context_.has_log("Reconnect timer cancelled."));

    // A lost connection waits one unit again.
    const auto before = context_.logs().size();
    gateway_.stop();
    gateway_.start(port);
    const auto failed = read(*source_, {{"40001", std::uint64_t{1}}});
    EXPECT_EQ(failed[0].code, 6);
    ASSERT_TRUE(observer_.wait_for(state::connected, 2));
    std::vector<std::string> waits;
    const auto logs = context_.logs();
    for (std::size_t i = before; i < logs.size(); ++i)
        if (logs[i].text.rfind("Waiting ", 0) == 0) waits.push_back(logs[i].text);
    EXPECT_EQ(waits, std::vector<std::string>{"Waiting 1s until reconnecting...\n"});
    const auto states = observer_.states();
    EXPECT_EQ(states[0], state::connecting);
    EXPECT_EQ(states[1], state::waiting_for_reconnect);
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << i;
}

TEST_F(ModbusSourceTest, DisconnectStopsWaitingAndConnectedSources) {
    const std::uint16_t port = gateway_.port();
    gateway_.stop();
    start();
    ASSERT_TRUE(observer_.wait_for(state::waiting_for_reconnect));
    source_->disconnect();
    ASSERT_TRUE(context_.wait_for_log("Reconnect timer cancelled."));
    EXPECT_TRUE(observer_.wait_for(state::disconnected));

    gateway_.start(port);
    ASSERT_FALSE(source_->start_connecting(nullptr));
    ASSERT_TRUE(observer_.wait_for(state::connected));
    source_->disconnect();
    EXPECT_TRUE(observer_.wait_for(state::disconnected, 2));
    const auto entries = read(*source_, {{"40001", std::uint64_t{1}}});
    EXPECT_EQ(entries[0].code, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gateway_.connections(), 1u);
}

TEST_F(ModbusSourceTest, SubscriptionsPollMergedRangesAndDeliverToEveryCallback) {
    for (std::uint16_t a = 0; a < 20; ++a) gateway_.holding[a] = static_cast<std::uint16_t>(100 + a);
    gateway_.coils[4] = true;
    start();
    ASSERT_TRUE(observer_.wait_for(state::connected));
    auto sink = ifc::make_object<value_sink>();
    auto coil_sink = ifc::make_object<value_sink>();
    std::vector<v2::io_subscribe_request> requests;
    std::vector<v2::plc_identifier> ids;
    for (std::uint64_t a = 0; a < 10; ++a) ids.push_back({400000 + a, std::uint64_t{1}});
    ids.push_back({std::uint64_t{400011}, std::uint64_t{1}});
    ids.push_back({"40001", std::uint64_t{256}});
    for (const auto& id : ids) requests.push_back({id, sink.get()});
    v2::subscription_result result;
    ASSERT_FALSE(source_->subscribe(100, requests, result));
    EXPECT_EQ(result.get(ids[0]).data_type.type, v2::io_data_type::u16);
    EXPECT_EQ(result.get(ids[11]).error.code(), 2);
    EXPECT_TRUE(context_.has_log("  error_code(): lumo.modbus:2:invalid unit identifier\n"));
    const v2::io_subscribe_request coil{{"00004", std::uint64_t{2}}, coil_sink.get()};
    v2::subscription_result coil_result;
    ASSERT_FALSE(source_->subscribe(0, v2::utility::data_view<const v2::io_subscribe_request>{&coil, 1}, coil_result));
    EXPECT_EQ(coil_result.get(coil.identifier).data_type.type, v2::io_data_type::boolean);
    EXPECT_EQ(coil_result.get(coil.identifier).interval, 1000u);

    ASSERT_TRUE(sink->wait_for(33));
    ASSERT_TRUE(coil_sink->wait_for(1));
    EXPECT_EQ(coil_sink->values()[0].value(), v2::io_value{true});
    std::map<std::uint16_t, int> reads;  // count of each (address << 8 | count) request
    for (const auto& f : gateway_.frames())
        if (f[7] == 3)
            ++reads[static_cast<std::uint16_t>((fake_gateway::be16(&f[8]) << 8) | fake_gateway::be16(&f[10]))];
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_GE(reads[(0 << 8) | 10], 3);
    EXPECT_GE(reads[(11 << 8) | 1], 3);
    const auto values = sink->values();
    EXPECT_EQ(values[0].value(), v2::io_value{static_cast<unsigned short>(100)});
    EXPECT_FALSE(values[0].timestamp().empty());
    EXPECT_TRUE(values[0].good());

    // The 100 ms group is polled about ten times a second, not two to four times per interval.
    sink = nullptr;
    std::vector<v2::subscription_id> handles;
    for (const auto& entry : result)
        if (!entry.error) handles.push_back(entry.id);
    const auto polls_before = gateway_.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto polls = gateway_.frames().size() - polls_before;
    EXPECT_GE(polls, 14u);  // 2 reads per cycle, ~10 cycles, plus the coil group once
    EXPECT_LE(polls, 26u);
    EXPECT_FALSE(source_->unsubscribe(handles));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto after = gateway_.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = after; i < gateway_.frames().size(); ++i) EXPECT_EQ(gateway_.frames()[i][7], 1);
}

}  // namespace

namespace {

TEST(ModbusSourceLimits, HandshakeWithASilentPeerEndsAtTheConnectLimit) {
    fake_gateway silent;
    silent.set_script([](const bytes&) { return fake_gateway::action{}; });
    test_certificate_store store;
    test_context context{&store};
    recording_observer observer;
    auto source = object_ptr<modbus_tls_source>::adopt(new modbus_tls_source(&context));
    client_timings timings;
    timings.connect = std::chrono::milliseconds(300);
    source->set_client_timings(timings);
    source->set_reconnect_unit(std::chrono::milliseconds(50));
    ASSERT_FALSE(source->init(gateway_config(silent.port())));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_FALSE(source->start_connecting(&observer));
    ASSERT_TRUE(context.wait_for_log("Failed to reconnect to gateway.", std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(context.has_log("timed out"));
    source->disconnect();
    source->remove_connectivity_observer(&observer);
}

TEST(ModbusSourceLimits, ReleasingASourceDropsAWriteInFlightWithoutCallingIt) {
    fake_gateway gateway;
    gateway.hold_until(1000);
    test_context context;
    recording_observer observer;
    auto source = object_ptr<modbus_tcp_source>::adopt(new modbus_tcp_source(&context));
    ASSERT_FALSE(source->init(gateway_config(gateway.port())));
    ASSERT_FALSE(source->start_connecting(&observer));
    ASSERT_TRUE(observer.wait_for(state::connected));
    auto done = ifc::make_object<write_completion>();
    const v2::io_write_request request{{"40001", std::uint64_t{1}}, v2::io_value{5}};
    ASSERT_FALSE(source->write_async(v2::utility::data_view<const v2::io_write_request>{&request, 1}, done));
    ASSERT_TRUE(gateway.wait_for_frames(1));
    source->remove_connectivity_observer(&observer);
    source.reset();
    EXPECT_EQ(done->calls.load(), 0);
    // Only this test's reference is left.
    EXPECT_EQ(done->add_ref(), 2);
    EXPECT_EQ(done->release(), 1);
}

}  // namespace
