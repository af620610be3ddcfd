// Pure parts of the plug-ins: identifiers, error texts, the reconnect schedule, polling ranges and grid, the
// configuration checks, and the awaitable promise.

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/modbus/errors.hpp>
#include <lumo/modbus/io_source_common.hpp>
#include <lumo/modbus/sources.hpp>

#include "support/test_host.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace asio = boost::asio;
using namespace lumo::modbus;
using lumo::iosdk::v2::plc_identifier;

constexpr auto coil = register_type::coil;
constexpr auto discrete = register_type::discrete_input;
constexpr auto input = register_type::input_register;
constexpr auto holding = register_type::holding_register;
constexpr auto invalid = register_type::invalid;

TEST(ModbusRegisterIdentifiers, EveryFormInBothBases) {
    struct row {
        plc_identifier::part node;
        register_type type;
        int zero_based;  // wire address with start address 0, -1 when refused
        int one_based;   // with start address 1
    };
    const row rows[] = {
        {std::uint64_t{40001}, holding, 1, 0},
        {"40001", holding, 1, 0},
        {"400001", holding, 1, 0},
        {"4001", holding, 1, 0},
        {"0x40001", holding, 1, 0},
        {"40001h", holding, 1, 0},
        {std::uint64_t{4001}, coil, 4001, 4000},
        {std::uint64_t{65535}, invalid, -1, -1},
        {"065535", coil, 65535, 65534},
        {"165535", discrete, 65535, 65534},
        {"300007", input, 7, 6},
        {"30007", input, 7, 6},
        {std::uint64_t{465535}, holding, 65535, 65534},
        {"165536", invalid, -1, -1},
        {"265535", invalid, -1, -1},
        {"20001", invalid, -1, -1},
        {"50000", invalid, -1, -1},
        {"99999", invalid, -1, -1},
        {"099999", invalid, -1, -1},
        {"0x4", invalid, -1, -1},
        {"0X4001F", invalid, -1, -1},
        {"4FFFFH", invalid, -1, -1},
        {"0x4Fh", invalid, -1, -1},
        {"4h", invalid, -1, -1},
        {"0x4ffff", holding, 65535, 65534},
        {"4FFFFh", holding, 65535, 65534},
        {"0x400001", holding, 1, 0},
        {"0x410000", invalid, -1, -1},
        {"40", holding, 0, -1},
        {"3000", input, 0, -1},
        {"0999", coil, 999, 998},
        {"4", invalid, -1, -1},
        {"", invalid, -1, -1},
        {plc_identifier::part{}, invalid, -1, -1},
        {"2001", invalid, -1, -1},
        {"40000", holding, 0, -1},
        {"0x40", holding, 0, -1},
        {"40h", holding, 0, -1},
        {"4000000", invalid, -1, -1},
        {"4x01", invalid, -1, -1},
    };
    for (const row& r : rows) {
        const std::string label =
            r.node.is_text() ? std::string{r.node.text_value().view()} : std::to_string(r.node.number_value());
        EXPECT_EQ(parse_register_identifier(r.node).type, r.type) << label;
        for (std::uint16_t base : {0, 1}) {
            const int expected = base == 0 ? r.zero_based : r.one_based;
            v2::io_error error;
            const modbus_address a = resolve_address(plc_identifier{r.node, std::uint64_t{7}}, base, error);
            if (expected < 0) {
                EXPECT_EQ(a.type, invalid) << label << " base " << base;
                EXPECT_EQ(error.code(), 3) << label << " base " << base;
                EXPECT_STREQ(error.category().name(), "lumo.modbus");
            } else {
                EXPECT_EQ(a, (modbus_address{7, r.type, static_cast<std::uint16_t>(expected)}))
                    << label << " base " << base;
                EXPECT_FALSE(error) << label;
            }
        }
    }
}

TEST(ModbusRegisterIdentifiers, UnitComesFromANumericNamespaceBelow256) {
    struct row {
        plc_identifier::part ns;
        int unit;  // -1: invalid unit identifier
    };
    for (const row& r : {row{std::uint64_t{255}, 255}, row{std::uint64_t{0}, 0}, row{std::uint64_t{256}, -1},
                         row{plc_identifier::part{}, -1}, row{"1", -1}}) {
        v2::io_error error;
        const modbus_address a = resolve_address(plc_identifier{"40001", r.ns}, 0, error);
        if (r.unit < 0) {
            EXPECT_EQ(a.type, invalid);
            EXPECT_EQ(error.code(), 2);
            EXPECT_EQ(describe(error), "lumo.modbus:2:invalid unit identifier");
        } else {
            EXPECT_EQ(a.unit_id, r.unit);
            EXPECT_EQ(a.type, holding);
        }
    }
}

TEST(ModbusErrorTexts, CategoryTextsAndExceptions) {
    const auto& c = modbus_error_category();
    EXPECT_STREQ(c.name(), "lumo.modbus");
    EXPECT_EQ(c.message(2), "illegal data access");
    EXPECT_EQ(c.message(11), "target device failed to respond");
    EXPECT_EQ(c.message(255), "extended exception");
    EXPECT_EQ(c.message(9), "unknown exception code: 0x09");
    EXPECT_EQ(c.message(0), "unknown exception code: 0x00");
    EXPECT_EQ(c.message(0x101), "illegal function");
    EXPECT_EQ(c.message(0x109), "unknown exception code: 0x109");
    const modbus_exception e{2};
    EXPECT_STREQ(e.what(), "illegal data access");
    EXPECT_EQ(e.code().value(), 2);
    EXPECT_STREQ(e.code().category().name(), "lumo.modbus");

    const auto& s = io_source_error_category();
    EXPECT_STREQ(s.name(), "lumo.modbus");
    EXPECT_EQ(s.message(1).view(), "configuration invalid");
    EXPECT_EQ(s.message(4).view(), "not connected");
    EXPECT_EQ(s.message(8).view(), "read only");
    EXPECT_EQ(s.message(9).view(), "");
    EXPECT_EQ(s.message(-1).view(), "");
}

TEST(ModbusReconnectSchedule, GrowsByAThirdUpTo15Seconds) {
    const std::int64_t delays[] = {1333, 1777, 2369, 3158, 4210, 5613, 7484, 9978, 13304, 15000, 15000};
    const std::int64_t waits[] = {1, 1, 2, 3, 4, 5, 7, 9, 13, 15, 15};
    std::int64_t delay = initial_reconnect_delay_ms;
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        delay = next_reconnect_delay(delay);
        EXPECT_EQ(delay, delays[i]) << i;
        EXPECT_EQ(reconnect_wait_seconds(delay), waits[i]) << i;
    }
}

TEST(ModbusPolling, ReadRangesMergeNeighboursAndSplitAtProtocolLimits) {
    using detail::read_range;
    const auto ranges_of = [](std::vector<modbus_address> keys) {
        std::map<modbus_address, detail::subscribed_register> registers;
        for (const auto& k : keys) registers[k];
        return detail::make_read_ranges(registers);
    };
    std::vector<modbus_address> keys;
    for (std::uint16_t a = 0; a < 10; ++a) keys.push_back({1, holding, a});
    keys.push_back({1, holding, 11});
    EXPECT_EQ(ranges_of(keys), (std::vector<read_range>{{1, holding, 0, 10}, {1, holding, 11, 1}}));
    keys.push_back({1, holding, 10});
    EXPECT_EQ(ranges_of(keys), (std::vector<read_range>{{1, holding, 0, 12}}));
    // Units and types never share a request.
    EXPECT_EQ(ranges_of({{1, coil, 5}, {1, discrete, 6}, {2, coil, 6}, {2, coil, 7}}),
              (std::vector<read_range>{{1, coil, 5, 1}, {1, discrete, 6, 1}, {2, coil, 6, 2}}));
    std::vector<modbus_address> many;
    for (std::uint32_t a = 0; a < 300; ++a) many.push_back({1, input, static_cast<std::uint16_t>(a)});
    EXPECT_EQ(ranges_of(many),
              (std::vector<read_range>{{1, input, 0, 125}, {1, input, 125, 125}, {1, input, 250, 50}}));
    std::vector<modbus_address> bits;
    for (std::uint32_t a = 65000 - 4100; a < 65000; ++a) bits.push_back({1, coil, static_cast<std::uint16_t>(a)});
    EXPECT_EQ(ranges_of(bits),
              (std::vector<read_range>{{1, coil, 60900, 2000}, {1, coil, 62900, 2000}, {1, coil, 64900, 100}}));
    EXPECT_EQ(ranges_of({{1, holding, 65534}, {1, holding, 65535}}), (std::vector<read_range>{{1, holding, 65534, 2}}));
}

TEST(ModbusPolling, NextSlotIsStrictlyAfterNow) {
    constexpr std::int64_t ms = 1000000;
    struct row {
        std::int64_t next, interval, now, expected;
    };
    for (const row& r :
         {row{1000 * ms, 100 * ms, 1000 * ms, 1100 * ms}, row{1000 * ms, 100 * ms, 1000 * ms + 1, 1100 * ms},
          row{1000 * ms, 100 * ms, 1099 * ms, 1100 * ms}, row{1000 * ms, 100 * ms, 1350 * ms, 1400 * ms},
          row{1200 * ms, 100 * ms, 1000 * ms, 1200 * ms}})
        EXPECT_EQ(detail::advance_next_poll(r.next, r.interval, r.now), r.expected) << r.now;
}

// ---- configuration ------------------------------------------------------------------------------------------

struct config_row {
    const char* key;
    v2::io_value value;
    const char* tls_message;  // "" when accepted
    const char* tcp_message;
};

TEST(ModbusConfiguration, OptionChecksOfBothSources) {
    const config_row rows[] = {
        {"gateway.port", v2::io_value{static_cast<unsigned short>(65535)}, "", ""},
        {"gateway.port", v2::io_value{0ull}, "Gateway port must be a number between 1 and 65535",
         "Gateway port must be a number between 1 and 65535"},
        {"gateway.port", v2::io_value{65536ull}, "Gateway port must be a number between 1 and 65535",
         "Gateway port must be a number between 1 and 65535"},
        {"gateway.port", v2::io_value{802}, "Gateway port must be a positive integer",
         "Gateway port must be a positive integer"},
        {"gateway.port", v2::io_value{"802"}, "Gateway port must be a positive integer",
         "Gateway port must be a positive integer"},
        {"gateway.address", v2::io_value{""}, "", ""},
        {"gateway.address", v2::io_value{5}, "No gateway address given", "No gateway address given"},
        {"tweaks.transaction_limit", v2::io_value{static_cast<unsigned char>(1)}, "", ""},
        {"tweaks.transaction_limit", v2::io_value{32ull}, "", ""},
        {"tweaks.transaction_limit", v2::io_value{0u}, "Transaction limit must be a number between 1 and 32",
         "Transaction limit must be a number between 1 and 32"},
        {"tweaks.transaction_limit", v2::io_value{33u}, "Transaction limit must be a number between 1 and 32",
         "Transaction limit must be a number between 1 and 32"},
        {"tweaks.transaction_limit", v2::io_value{4}, "Transaction limit must be a positive integer",
         "Transaction limit must be a positive integer"},
        {"tweaks.start_address", v2::io_value{0ull}, "", ""},
        {"tweaks.start_address", v2::io_value{65535ull}, "", ""},
        {"tweaks.start_address", v2::io_value{65536ull}, "Start address must be a number between 0 and 65535",
         "Start address must be a number between 0 and 65535"},
        {"tweaks.start_address", v2::io_value{1}, "Start address must be a positive integer",
         "Start address must be a positive integer"},
        {"tweaks.skip_echo_checks", v2::io_value{true}, "", ""},
        {"tweaks.skip_echo_checks", v2::io_value{1u}, "\"Ignore echoed values\" must be a boolean",
         "\"Ignore echoed values\" must be a boolean"},
        {"security.certificate_verification_mode", v2::io_value{"new"}, "", ""},
        {"security.certificate_verification_mode", v2::io_value{"New"}, "Unrecognized certificate verification", ""},
        {"security.certificate_verification_mode", v2::io_value{" new"}, "Unrecognized certificate verification", ""},
        {"security.certificate_verification_mode", v2::io_value{""}, "Unrecognized certificate verification", ""},
        {"security.certificate_verification_mode", v2::io_value{true}, "Certificate verification mode must be a string",
         "Certificate verification mode must be a string"},
        {"", v2::io_value{1}, "", ""},
        {"unknown.key", v2::io_value{1}, "", ""},
    };
    lumo::modbus::test::test_context context;
    modbus_tls_source tls{&context};
    modbus_tcp_source tcp{&context};
    for (const auto& r : rows) {
        for (auto* source : {static_cast<modbus_source_base*>(&tls), static_cast<modbus_source_base*>(&tcp)}) {
            const std::string expected = source == &tls ? r.tls_message : r.tcp_message;
            const auto found = source->verify_option(r.key, r.value);
            EXPECT_EQ(std::string{found.message.view()}, expected) << r.key << " " << (source == &tls ? "tls" : "tcp");
            EXPECT_EQ(static_cast<int>(found.severity), expected.empty() ? 0 : 2) << r.key;
        }
    }
}

TEST(ModbusConfiguration, InitDefaultsIssuesAndIdentity) {
    lumo::modbus::test::test_context context;
    modbus_tls_source tls{&context};
    modbus_tcp_source tcp{&context};

    v2::config::store only_address;
    only_address.set("gateway.address", v2::io_value{"gw.local"});
    ASSERT_FALSE(tls.init(only_address));
    ASSERT_FALSE(tcp.init(only_address));
    EXPECT_EQ(tls.settings().gateway_port, "802");
    EXPECT_EQ(tcp.settings().gateway_port, "502");
    EXPECT_EQ(tls.settings().verification_mode, certificate_verification_mode::trusted_only);
    EXPECT_FALSE(tls.settings().options.skip_echo_checks);
    EXPECT_EQ(tls.settings().options.transaction_limit, 1u);

    v2::config::store full = only_address;
    full.set("gateway.port", v2::io_value{static_cast<unsigned short>(1502)});
    full.set("security.certificate_verification_mode", v2::io_value{"all"});
    full.set("tweaks.transaction_limit", v2::io_value{8u});
    full.set("tweaks.skip_echo_checks", v2::io_value{true});
    full.set("other", v2::io_value{"ignored"});
    ASSERT_FALSE(tls.init(full));
    EXPECT_EQ(tls.settings().gateway_port, "1502");
    EXPECT_EQ(tls.settings().verification_mode, certificate_verification_mode::trust_all);
    EXPECT_EQ(tls.settings().options.transaction_limit, 8u);
    EXPECT_TRUE(tls.settings().options.skip_echo_checks);

    // Two bad options: two issues in key order; init changes nothing.
    v2::config::store bad = full;
    bad.set("tweaks.transaction_limit", v2::io_value{40u});
    bad.set("gateway.port", v2::io_value{-1});
    const auto verdict = tls.verify_configuration(bad);
    std::vector<std::string> keys;
    for (const auto& issue : verdict) keys.push_back(std::string{issue.option_keys[0].view()});
    EXPECT_EQ(keys, (std::vector<std::string>{"gateway.port", "tweaks.transaction_limit"}));
    const auto refused = tls.init(bad);
    EXPECT_EQ(refused.code(), 1);
    EXPECT_EQ(tls.settings().options.transaction_limit, 8u);

    v2::config::store no_address;
    EXPECT_EQ(tls.verify_configuration(no_address).begin(), tls.verify_configuration(no_address).end());
    EXPECT_EQ(tcp.init(no_address).code(), 1);
    v2::config::store odd_mode = only_address;
    odd_mode.set("security.certificate_verification_mode", v2::io_value{"sometimes"});
    EXPECT_FALSE(tcp.init(odd_mode));
    EXPECT_EQ(tls.init(odd_mode).code(), 1);

    EXPECT_EQ(tls.internal_name().view(), "modbus.tls.lumo");
    EXPECT_EQ(tcp.internal_name().view(), "modbus.tcp.lumo");
    EXPECT_EQ(tcp.display_name().view(), "Velmo Modbus TCP Extension");
    EXPECT_EQ(tls.version().value(), (std::uint64_t{1} << 48) | (std::uint64_t{1} << 16));
    EXPECT_EQ(tls.features().bits(), 21u);
    EXPECT_EQ(tls.configuration_template().categories().size(), 3u);
    EXPECT_EQ(tcp.configuration_template().categories().size(), 2u);
    const auto form = tls.configuration_template();
    const auto* port = form.get_option("gateway.port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->value_type(), v2::io_data_type::u16);
    ASSERT_EQ(tls.certificate_slots().size(), 1u);
    EXPECT_EQ(tls.certificate_slots()[0].name().view(), "server_cert");
    EXPECT_EQ(tcp.certificate_slots().size(), 0u);
    EXPECT_EQ(tcp.connect(), v2::io_errc::not_implemented);
    v2::browse_result browsed;
    EXPECT_EQ(tcp.browse({}, browsed), v2::io_errc::not_supported);
}

}  // namespace
