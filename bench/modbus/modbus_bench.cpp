// Throughput and latency of the Modbus client, requests per polling cycle, the poll rate of a 100 ms group, and
// file descriptors across peer restarts. Every figure is set against an anchor measured in the same run:
// a raw pipelined MBAP client (C++ against the fake gateway, asyncio against pymodbus), the unmerged request
// count, the nominal poll rate and the descriptor count before the restarts.
//
// --smoke runs every part briefly; --fd-seconds=N sets the length of the restart churn (default 20).

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <lumo/modbus/sources.hpp>
#include <lumo/modbus/transport.hpp>

#include "support/fake_gateway.hpp"
#include "support/peer.hpp"
#include "support/test_host.hpp"

#include "../support/benchmark_main.hpp"

namespace {

namespace asio = boost::asio;
namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using namespace lumo::modbus;
using clock_type = std::chrono::steady_clock;

bool smoke = false;
int fd_seconds = 20;

std::size_t request_total() { return smoke ? 2000 : 100000; }
int rounds() { return smoke ? 1 : 3; }

// The client under test: `depth` coroutines each reading one register after the other, the client's limit
// equal to the depth. Returns requests per second.
asio::awaitable<void> worker(std::shared_ptr<client> c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) co_await c->read_holding_registers(1, 0, 1);
}

// The client's own thread, as in a source: everything of the client runs there.
struct client_thread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    ~client_thread() {
        guard.reset();
        io.stop();
        runner.join();
    }
};

std::shared_ptr<modbus_tcp_client> connect_client(client_thread& t, std::uint16_t port, std::size_t depth) {
    client_options options;
    options.transaction_limit = depth;
    auto c = std::make_shared<modbus_tcp_client>(t.io.get_executor(), options);
    asio::co_spawn(t.io, c->connect("127.0.0.1", std::to_string(port)), asio::use_future).get();
    return c;
}

double client_rate(std::uint16_t port, std::size_t depth, std::size_t total) {
    client_thread t;
    auto c = connect_client(t, port, depth);
    const auto begin = clock_type::now();
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < depth; ++w)
        workers.push_back(asio::co_spawn(t.io, worker(c, total / depth), asio::use_future));
    for (auto& w : workers) w.get();
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    c->close();
    return static_cast<double>(total / depth * depth) / seconds;
}

asio::awaitable<std::vector<double>> timed_reads(std::shared_ptr<client> c, std::size_t samples) {
    std::vector<double> out;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto begin = clock_type::now();
        co_await c->read_holding_registers(1, 0, 1);
        out.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
    }
    co_return out;
}

// The anchor: the leanest pipelined MBAP client, no transactions table, no promises.
double raw_rate(std::uint16_t port, std::size_t depth, std::size_t total) {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    const auto frame = [](std::size_t id) {
        return std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    };
    const auto begin = clock_type::now();
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    for (; sent < std::min(depth, total); ++sent) {
        const auto f = frame(sent);
        out.insert(out.end(), f.begin(), f.end());
    }
    asio::write(socket, asio::buffer(out));
    std::vector<std::uint8_t> in(65536);
    std::size_t have = 0;
    std::size_t received = 0;
    while (received < total) {
        have += socket.read_some(asio::buffer(in.data() + have, in.size() - have));
        std::size_t at = 0;
        out.clear();
        while (have - at >= 7) {
            const std::size_t size = 6 + ((in[at + 4] << 8) | in[at + 5]);
            if (have - at < size) break;
            const std::size_t id = in[at + 1];
            at += size;
            ++received;
            if (sent < total) {
                const auto f = frame(id);
                out.insert(out.end(), f.begin(), f.end());
                ++sent;
            }
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        if (!out.empty()) asio::write(socket, asio::buffer(out));
    }
    return static_cast<double>(total) / std::chrono::duration<double>(clock_type::now() - begin).count();
}

void bm_fake_gateway_throughput(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    lumo::modbus::test::fake_gateway gateway;
    double ours = 0, anchor = 0;
    // Alternating rounds, best of each: the machine is shared, and the best round is the least disturbed.
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            anchor = std::max(anchor, raw_rate(gateway.port(), depth, request_total() / 2));
            ours = std::max(ours, client_rate(gateway.port(), depth, request_total() / 2));
        }
    }
    state.counters["req_per_s"] = ours;
    state.counters["anchor_raw_req_per_s"] = anchor;
    state.counters["ratio"] = ours / anchor;
}

void bm_pymodbus_throughput(benchmark::State& state) {
    if (!lumo::modbus::test::pymodbus_available()) {
        state.SkipWithError("python3-pymodbus is not installed");
        for (auto _ : state) {}
        return;
    }
    const auto depth = static_cast<std::size_t>(state.range(0));
    const std::size_t total = smoke ? 300 : 3000;
    lumo::modbus::test::pymodbus_peer peer{"/dev/null"};
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 " + std::string{KIVO_MODBUS_RAW_CLIENT} + " " +
                                    std::to_string(peer.port()) + " " + std::to_string(depth) + " " +
                                    std::to_string(total);
        for (int round = 0; round < rounds(); ++round) {
            FILE* pipe = ::popen(command.c_str(), "r");
            char line[64] = {};
            if (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr)
                anchor = std::max(anchor, std::atof(line));
            if (pipe != nullptr) ::pclose(pipe);
            ours = std::max(ours, client_rate(peer.port(), depth, total));
        }
    }
    state.counters["req_per_s"] = ours;
    state.counters["anchor_asyncio_req_per_s"] = anchor;
    state.counters["ratio"] = anchor > 0 ? ours / anchor : 0;
}

void bm_read_latency(benchmark::State& state) {
    lumo::modbus::test::fake_gateway gateway;
    const std::size_t samples = smoke ? 200 : 5000;
    std::vector<double> ours, anchor;
    for (auto _ : state) {
        {
            client_thread t;
            auto c = connect_client(t, gateway.port(), 1);
            ours = asio::co_spawn(t.io, timed_reads(c, samples), asio::use_future).get();
            c->close();
        }
        asio::io_context io;
        asio::ip::tcp::socket raw{io};
        raw.connect({asio::ip::make_address("127.0.0.1"), gateway.port()});
        raw.set_option(asio::ip::tcp::no_delay(true));
        const std::uint8_t request[] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        std::uint8_t response[11];
        for (std::size_t i = 0; i < samples; ++i) {
            const auto begin = clock_type::now();
            asio::write(raw, asio::buffer(request));
            asio::read(raw, asio::buffer(response));
            anchor.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
        }
    }
    const auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    state.counters["p50_us"] = percentile(ours, 0.5);
    state.counters["p99_us"] = percentile(ours, 0.99);
    state.counters["anchor_raw_p50_us"] = percentile(anchor, 0.5);
    state.counters["anchor_raw_p99_us"] = percentile(anchor, 0.99);
    state.counters["p50_ratio"] = percentile(ours, 0.5) / percentile(anchor, 0.5);
}

void bm_requests_per_cycle(benchmark::State& state) {
    struct layout {
        const char* name;
        std::vector<modbus_address> keys;
    };
    std::vector<layout> layouts(3);
    layouts[0].name = "consecutive_100";
    for (std::uint16_t a = 0; a < 100; ++a) layouts[0].keys.push_back({1, register_type::holding_register, a});
    layouts[1].name = "scattered_50";
    for (std::uint16_t a = 0; a < 50; ++a)
        layouts[1].keys.push_back({1, register_type::holding_register, static_cast<std::uint16_t>(a * 7)});
    layouts[2].name = "consecutive_1000";
    for (std::uint16_t a = 0; a < 1000; ++a) layouts[2].keys.push_back({1, register_type::holding_register, a});
    for (auto _ : state) {
        for (const auto& l : layouts) {
            std::map<modbus_address, detail::subscribed_register> registers;
            for (const auto& k : l.keys) registers[k];
            const auto ranges = detail::make_read_ranges(registers);
            state.counters[std::string{l.name} + "_requests"] = static_cast<double>(ranges.size());
            state.counters[std::string{l.name} + "_anchor_unmerged"] = static_cast<double>(l.keys.size());
        }
    }
}

void bm_poll_rate(benchmark::State& state) {
    lumo::modbus::test::fake_gateway gateway;
    lumo::modbus::test::test_context context;
    lumo::modbus::test::recording_observer observer;
    const auto seconds = smoke ? 1 : 3;
    double rate = 0;
    for (auto _ : state) {
        auto source = ifc::object_ptr<modbus_tcp_source>::adopt(new modbus_tcp_source(&context));
        v2::config::store s;
        s.set("gateway.address", v2::io_value{"127.0.0.1"});
        s.set("gateway.port", v2::io_value{static_cast<unsigned short>(gateway.port())});
        source->init(s);
        source->start_connecting(&observer);
        observer.wait_for(v2::connectivity_state::connected);
        auto sink = ifc::make_object<lumo::modbus::test::value_sink>();
        const v2::io_subscribe_request request{{"40001", std::uint64_t{1}}, sink.get()};
        v2::subscription_result result;
        source->subscribe(100, v2::utility::data_view<const v2::io_subscribe_request>{&request, 1}, result);
        sink->wait_for(1);
        const auto before = sink->values().size();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        rate = static_cast<double>(sink->values().size() - before) / seconds;
        source->disconnect();
        source->remove_connectivity_observer(&observer);
    }
    state.counters["polls_per_s"] = rate;
    state.counters["anchor_nominal_per_s"] = 10;
    state.counters["ratio"] = rate / 10;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

void bm_descriptors_over_restarts(benchmark::State& state) {
    lumo::modbus::test::fake_gateway gateway;
    lumo::modbus::test::test_context context;
    lumo::modbus::test::recording_observer observer;
    const int seconds = smoke ? 2 : fd_seconds;
    std::size_t before = 0, after = 0, restarts = 0;
    for (auto _ : state) {
        auto source = ifc::object_ptr<modbus_tcp_source>::adopt(new modbus_tcp_source(&context));
        source->set_reconnect_unit(std::chrono::milliseconds(20));
        v2::config::store s;
        s.set("gateway.address", v2::io_value{"127.0.0.1"});
        s.set("gateway.port", v2::io_value{static_cast<unsigned short>(gateway.port())});
        source->init(s);
        source->start_connecting(&observer);
        observer.wait_for(v2::connectivity_state::connected);
        auto sink = ifc::make_object<lumo::modbus::test::value_sink>();
        const v2::io_subscribe_request request{{"40001", std::uint64_t{1}}, sink.get()};
        v2::subscription_result result;
        source->subscribe(20, v2::utility::data_view<const v2::io_subscribe_request>{&request, 1}, result);
        sink->wait_for(1);
        before = open_descriptors();
        const auto end = clock_type::now() + std::chrono::seconds(seconds);
        const std::uint16_t port = gateway.port();
        while (clock_type::now() < end) {
            gateway.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            gateway.start(port);
            ++restarts;
            observer.wait_for(v2::connectivity_state::connected, restarts + 1, std::chrono::seconds(5));
        }
        after = open_descriptors();
        source->disconnect();
        source->remove_connectivity_observer(&observer);
    }
    state.counters["restarts"] = static_cast<double>(restarts);
    state.counters["fds_anchor_before"] = static_cast<double>(before);
    state.counters["fds_after"] = static_cast<double>(after);
    state.counters["fds_delta"] = static_cast<double>(after) - static_cast<double>(before);
}

}  // namespace

BENCHMARK(bm_fake_gateway_throughput)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_pymodbus_throughput)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_read_latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_requests_per_cycle)->Iterations(1);
BENCHMARK(bm_poll_rate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_descriptors_over_restarts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strncmp(argv[i], "--fd-seconds=", 13) == 0) {
            fd_seconds = std::atoi(argv[i] + 13);
        } else {
            args.push_back(argv[i]);
        }
    }
    return bench_support::run_benchmarks(args);
}
