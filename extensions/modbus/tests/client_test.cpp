// The client against the fake gateway on loopback: request frames byte by byte, response decoding and its
// failures, transactions in flight matched by id, time-outs and close.

#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/modbus/errors.hpp>
#include <lumo/modbus/transport.hpp>

#include "support/fake_gateway.hpp"

namespace {

namespace asio = boost::asio;
using namespace lumo::modbus;
using lumo::modbus::test::bytes;
using lumo::modbus::test::fake_gateway;

class ModbusClientTest : public ::testing::Test {
protected:
    ModbusClientTest() : runner_([this] { io_.run(); }) {}
    ~ModbusClientTest() override {
        work_.reset();
        io_.stop();
        runner_.join();
    }

    std::shared_ptr<modbus_tcp_client> connect(client_options options = {}) {
        auto c = std::make_shared<modbus_tcp_client>(io_.get_executor(), options);
        asio::co_spawn(io_, c->connect("127.0.0.1", std::to_string(gateway_.port())), asio::use_future).get();
        return c;
    }
    template <class Awaitable>
    auto start(Awaitable a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future);
    }
    template <class Awaitable>
    auto run(Awaitable a) {
        return start(std::move(a)).get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    fake_gateway gateway_;
    std::thread runner_;
};

// The text of the exception a future ends with, prefixed by its kind.
template <class Future>
std::string failure_of(Future& f) {
    if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return "hang";
    try {
        if constexpr (std::is_same_v<decltype(f.get()), std::string>) {
            return f.get();
        } else {
            f.get();
            return "ok";
        }
    } catch (const modbus_exception& e) {
        return std::string{"exception: "} + e.what();
    } catch (const modbus_protocol_error_insufficient_data& e) {
        return std::string{"insufficient: "} + e.what();
    } catch (const modbus_protocol_error_field_corrupted& e) {
        return std::string{"corrupted: "} + e.what();
    } catch (const modbus_error_too_many_values& e) {
        return std::string{"too many: "} + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(ModbusClientTest, RequestFramesOfEveryFunctionCode) {
    gateway_.holding[0] = 0x1234;
    gateway_.input[5] = 0xFFFF;
    gateway_.coils[65535] = true;
    gateway_.discrete[3] = true;
    auto c = connect();
    EXPECT_EQ(run(c->read_holding_registers(1, 0, 10))[0], 0x1234);
    EXPECT_EQ(run(c->read_input_registers(255, 5, 1)), std::vector<std::uint16_t>{0xFFFF});
    EXPECT_EQ(run(c->read_coil_status(2, 65535, 1)), std::vector<bool>{true});
    EXPECT_EQ(run(c->read_discrete_inputs(3, 2, 2)), (std::vector<bool>{false, true}));
    run(c->force_single_coil(1, 0x0010, true));
    run(c->preset_single_register(1, 7, 1234));
    run(c->force_multiple_coils(1, 0x0013, {true, false, true, true, false, false, true, true, true, false}));
    run(c->preset_multiple_registers(1, 1, {0x000A, 0x0102}));
    EXPECT_EQ(run(c->read_holding_registers(1, 0, 0)), std::vector<std::uint16_t>{});
    const std::vector<bytes> expected = {
        {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0x0A},
        {0, 0, 0, 0, 0, 6, 255, 4, 0, 5, 0, 1},
        {0, 0, 0, 0, 0, 6, 2, 1, 0xFF, 0xFF, 0, 1},
        {0, 0, 0, 0, 0, 6, 3, 2, 0, 2, 0, 2},
        {0, 0, 0, 0, 0, 6, 1, 5, 0, 0x10, 0xFF, 0},
        {0, 0, 0, 0, 0, 6, 1, 6, 0, 7, 0x04, 0xD2},
        {0, 0, 0, 0, 0, 9, 1, 0x0F, 0, 0x13, 0, 0x0A, 2, 0xCD, 1},
        {0, 0, 0, 0, 0, 11, 1, 0x10, 0, 1, 0, 2, 4, 0, 0x0A, 1, 2},
        {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0},
    };
    EXPECT_EQ(gateway_.frames(), expected);
    EXPECT_EQ(gateway_.holding[7], 1234);
    EXPECT_TRUE(gateway_.coils[0x10]);
    EXPECT_EQ(gateway_.holding[2], 0x0102);
}

// Coroutines take their arguments as parameters: a lambda's captures would die with the closure.
asio::awaitable<std::string> read_words(modbus_tcp_client& c, std::uint16_t count) {
    const auto v = co_await c.read_holding_registers(1, 0, count);
    std::string out;
    for (auto w : v) out += std::to_string(w) + ",";
    co_return out;
}

asio::awaitable<std::string> read_ten_coils(modbus_tcp_client& c) {
    const auto v = co_await c.read_coil_status(1, 0, 10);
    std::string out;
    for (bool b : v) out += b ? '1' : '0';
    co_return out;
}

asio::awaitable<std::string> write_one(modbus_tcp_client& c, std::uint8_t fc) {
    if (fc == 5)
        co_await c.force_single_coil(1, 0x10, true);
    else
        co_await c.preset_single_register(1, 0x10, 4);
    co_return "written";
}

TEST_F(ModbusClientTest, ResponsesDecodedCheckedAndMapped) {
    using read_op = std::function<std::future<std::string>(modbus_tcp_client&)>;
    const auto words = [this](std::uint16_t count) -> read_op {
        return [count, this](modbus_tcp_client& c) { return start(read_words(c, count)); };
    };
    const auto coils = [this](modbus_tcp_client& c) { return start(read_ten_coils(c)); };
    const auto write = [this](std::uint8_t fc) -> read_op {
        return [fc, this](modbus_tcp_client& c) { return start(write_one(c, fc)); };
    };
    struct row {
        const char* name;
        read_op op;
        bytes pdu;  // the answer's PDU; an empty one sends `raw` instead
        bytes raw;
        std::string outcome;
        bool stays_open;
        bool skip_echo = false;
    };
    const row rows[] = {
        {"two registers", words(2), {3, 4, 0x12, 0x34, 0xAB, 0xCD}, {}, "4660,43981,", true},
        {"ten coils", coils, {1, 2, 0xCD, 1}, {}, "1011001110", true},
        {"byte count ignored", coils, {1, 7, 0xCD, 1}, {}, "1011001110", true},
        {"coils wrong size", coils, {1, 3, 0xCD, 1, 0}, {}, "buffer size != expected size (4 != 3)", true},
        {"empty read", words(1), {3}, {}, "response buffer is empty", true},
        {"exception", words(1), {0x83, 2}, {}, "illegal data access", true},
        {"exception without code", words(1), {0x83}, {}, "Insufficient data", true},
        {"echo differs",
         write(5),
         {5, 0, 0x10, 0, 0},
         {},
         "Slave echoed incorrect values (got 0x0010, 0x0000), expected (0x0010, 0xff00)",
         true},
        {"echo short", write(6), {6, 0, 0x10, 4}, {}, "incorrect response buffer size (3 != 4)", true},
        {"echo skipped", write(6), {6}, {}, "written", true, true},
        {"other function", words(1), {4, 2, 0, 1}, {}, "Insufficient data", false},
        {"payload size 1", words(1), {}, {0, 0, 0, 0, 0, 1, 1}, "Insufficient data", false},
        {"unknown transaction", words(1), {}, {1, 0, 0, 0, 0, 5, 1, 3, 2, 0, 1}, "Insufficient data", false},
        {"free transaction id", words(1), {}, {0, 5, 0, 0, 0, 5, 1, 3, 2, 0, 1}, "Insufficient data", false},
        {"protocol and unit not examined", words(1), {}, {0, 0, 0, 5, 0, 5, 99, 3, 2, 0, 9}, "9,", true},
    };
    for (const row& r : rows) {
        client_options options;
        options.skip_echo_checks = r.skip_echo;
        auto c = connect(options);
        gateway_.set_script([&r](const bytes& frame) -> std::optional<fake_gateway::action> {
            if (!r.pdu.empty()) return fake_gateway::action{fake_gateway::response(frame, r.pdu)};
            return fake_gateway::action{r.raw};
        });
        auto f = r.op(*c);
        const std::string outcome = failure_of(f);
        EXPECT_NE(outcome.find(r.outcome), std::string::npos) << r.name << ": " << outcome;
        gateway_.set_script(nullptr);
        auto next = start(c->read_holding_registers(1, 0, 1));
        EXPECT_EQ(failure_of(next) == "ok", r.stays_open) << r.name;
        c->close();
    }
}

TEST_F(ModbusClientTest, ThirtyTwoTransactionsInFlightMatchedById) {
    for (std::uint64_t limit : {32u, 40u}) {
        for (std::uint16_t a = 0; a < 64; ++a) gateway_.holding[a] = static_cast<std::uint16_t>(a * 7);
        gateway_.clear_frames();
        // Answers come back only once 32 requests are in, in reverse order.
        gateway_.hold_until(32);
        client_options options;
        options.transaction_limit = limit;
        auto c = connect(options);
        std::vector<std::future<std::vector<std::uint16_t>>> reads;
        for (std::uint16_t a = 0; a < 64; ++a) reads.push_back(start(c->read_holding_registers(1, a, 1)));
        for (std::uint16_t a = 0; a < 64; ++a) {
            ASSERT_EQ(reads[a].wait_for(std::chrono::seconds(10)), std::future_status::ready) << a;
            EXPECT_EQ(reads[a].get(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(a * 7)}) << a;
        }
        std::set<int> ids;
        for (const auto& f : gateway_.frames()) {
            EXPECT_EQ(f[0], 0);
            ids.insert(f[1]);
        }
        EXPECT_EQ(ids.size(), 32u);
        EXPECT_EQ(*ids.rbegin(), 31);
        c->close();
        gateway_.hold_until(0);
    }
}

TEST_F(ModbusClientTest, LimitOneSendsTheNextRequestAfterTheAnswer) {
    auto c = connect();
    std::atomic<int> answered{0};
    gateway_.set_script([&](const bytes& frame) -> std::optional<fake_gateway::action> {
        // The second request may only arrive after the first was answered.
        EXPECT_EQ(answered.load(), frame[9] == 1 ? 1 : 0);
        ++answered;
        return std::nullopt;
    });
    auto first = start(c->read_holding_registers(1, 0, 1));
    auto second = start(c->read_holding_registers(1, 1, 1));
    first.get();
    second.get();
    const auto frames = gateway_.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][1], 0);
    EXPECT_EQ(frames[1][1], 0);
}

TEST_F(ModbusClientTest, OversizedRequestsAreRefusedBeforeSending) {
    auto c = connect();
    auto coils = start(c->force_multiple_coils(1, 0, std::vector<bool>(max_write_coils + 1)));
    auto registers = start(c->preset_multiple_registers(1, 0, std::vector<std::uint16_t>(max_write_registers + 1)));
    auto past_end = start(c->read_coil_status(1, 65535, 2));
    auto write_past_end = start(c->force_multiple_coils(1, 65530, std::vector<bool>(16)));
    EXPECT_EQ(failure_of(coils), "too many: attempted to write to 1969 coils but at most 1968 fit in one request");
    EXPECT_EQ(failure_of(registers),
              "too many: attempted to write to 124 holding registers but at most 123 fit in one request");
    EXPECT_EQ(failure_of(past_end), "too many: attempted to read from 2 coils but only 1 available");
    EXPECT_EQ(failure_of(write_past_end), "too many: attempted to write to 16 coils but only 6 available");
    EXPECT_TRUE(gateway_.frames().empty());
    // The largest ones go out whole, with their byte count.
    run(c->force_multiple_coils(1, 0, std::vector<bool>(max_write_coils, true)));
    run(c->preset_multiple_registers(1, 0, std::vector<std::uint16_t>(max_write_registers, 3)));
    const auto frames = gateway_.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 13u + 246u);
    EXPECT_EQ(frames[0][12], 246);
    EXPECT_EQ(frames[1][12], 246);
}

TEST_F(ModbusClientTest, SilentGatewayClosesTheClientWithinItsLimits) {
    client_options options;
    options.timings.frame = std::chrono::milliseconds(200);
    options.timings.request = std::chrono::milliseconds(400);
    struct row {
        const char* name;
        bytes reply;
    };
    for (const row& r : {row{"header then silence", {0, 0, 0, 0, 0, 5, 1}}, row{"no answer", {}}}) {
        auto c = connect(options);
        gateway_.set_script([&r](const bytes&) { return fake_gateway::action{r.reply}; });
        const auto begin = std::chrono::steady_clock::now();
        auto pending = start(c->read_holding_registers(1, 0, 1));
        auto other = start(c->read_input_registers(1, 0, 1));
        EXPECT_EQ(failure_of(pending), "Insufficient data") << r.name;
        EXPECT_EQ(failure_of(other), "Insufficient data") << r.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << r.name;
        gateway_.set_script(nullptr);
    }
}

TEST_F(ModbusClientTest, CloseFromAnotherThreadFailsEveryRequestOnce) {
    gateway_.hold_until(1000);
    client_options options;
    options.transaction_limit = 3;
    auto c = connect(options);
    std::vector<std::future<std::vector<std::uint16_t>>> reads;
    for (std::uint16_t a = 0; a < 5; ++a) reads.push_back(start(c->read_holding_registers(1, a, 1)));
    ASSERT_TRUE(gateway_.wait_for_frames(3));
    std::thread a([&] { c->close(); });
    std::thread b([&] { c->close(); });
    a.join();
    b.join();
    for (auto& f : reads) EXPECT_EQ(failure_of(f), "Insufficient data");
    // A closed client answers at once.
    auto late = start(c->read_holding_registers(1, 0, 1));
    EXPECT_EQ(failure_of(late), "Insufficient data");
}

}  // namespace
