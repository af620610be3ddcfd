// WebSocket clients measured against a bare Beast echo server with the same pool in the same run:
// - round trips of a small text frame: one connection sequential, one connection with 64 in flight, and 100
//   connections each sequential; round trips per second, p50/p99 and the ratio to the bare server. The API
//   manager is replaced by a receiver that queues one pre-built frame per message.
// - fan-out through the outgoing queue: 1,000 items changing at 100 Hz, 500 clients holding 100 items each, the
//   values marked pending directly; frames per second, values per frame, p99 change-to-frame latency, CPU.
// - memory per idle WebSocket client against the bare server.
// KIVO_BENCH_SMOKE=1 runs short configurations.

#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/websocket_upgrader.hpp>
#include <lumo/utils/serialization/json.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/process_limits.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr unsigned pool_threads = 4;
const std::string request_frame = R"({"id":1,"cmd":"kivo.now","data":null})";
const std::string answer_frame = R"({"cmd":"kivo.now","data":{"now":"2026-01-01T00:00:00.000Z"},"id":1})";

bool smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// ---- servers ----

struct prebuilt_receiver final : lumo::kivo::client_message_receiver {
    void on_message(const char*, std::size_t, const std::shared_ptr<lumo::kivo::client_context>& client) override {
        client->get_connection().send(answer_frame);
    }
};

struct kivo_server {
    asio::thread_pool pool{pool_threads};
    std::shared_ptr<lumo::kivo::websocket_upgrader> upgrader;
    std::unique_ptr<lumo::kivo::webserver> server;
    std::mutex mutex;
    std::vector<std::shared_ptr<lumo::kivo::client_context>> clients;
    std::uint16_t port = 0;

    kivo_server() {
        auto logger = std::make_shared<spdlog::logger>("websocket", std::make_shared<spdlog::sinks::null_sink_mt>());
        auto environment = std::make_shared<lumo::kivo::client_environment>();
        environment->logger = logger;
        environment->remove_client = [this](const lumo::kivo::client_context* client) {
            std::vector<std::shared_ptr<lumo::kivo::client_context>> removed;
            std::lock_guard lock(mutex);
            for (auto& c : clients)
                if (c.get() == client) removed.push_back(std::move(c));
            std::erase(clients, nullptr);
        };
        upgrader = std::make_shared<lumo::kivo::websocket_upgrader>(
            std::make_shared<prebuilt_receiver>(), logger,
            [this](const std::shared_ptr<lumo::kivo::client_context>& client) {
                std::lock_guard lock(mutex);
                clients.push_back(client);
            },
            nullptr, std::move(environment));
        server = std::make_unique<lumo::kivo::webserver>(pool.get_executor(), logger,
                                                         std::filesystem::temp_directory_path());
        server->set_upgrade_handlers(upgrader, upgrader);
        lumo::kivo::listener_info info;
        info.address = asio::ip::make_address("127.0.0.1");
        server->add_listener(info, nullptr);
        port = server->listener_endpoints().back().port();
    }
    ~kivo_server() {
        server->stop_listeners();
        upgrader->close_sessions();
        server->close_sessions();
        std::vector<std::shared_ptr<lumo::kivo::client_context>> left;
        {
            std::lock_guard lock(mutex);
            left.swap(clients);
        }
        for (const auto& c : left) c->get_connection().close();
        left.clear();
        server.reset();
        pool.join();
    }
    std::vector<std::shared_ptr<lumo::kivo::client_context>> snapshot() {
        std::lock_guard lock(mutex);
        return clients;
    }
};

// The anchor: accept loop, one coroutine per connection on its own strand, read a message, write the pre-built
// answer, repeat.
struct bare_server {
    asio::thread_pool pool{pool_threads};
    tcp::acceptor acceptor{pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t port = acceptor.local_endpoint().port();

    static asio::awaitable<void> session(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_protocol, "lumotec-kivo");
        }));
        boost::system::error_code ec;
        co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        beast::flat_buffer buffer;
        while (!ec) {
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            buffer.consume(buffer.size());
            ws.text(true);
            co_await ws.async_write(asio::buffer(answer_frame), asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    bare_server() {
        asio::co_spawn(
            pool,
            [this]() -> asio::awaitable<void> {
                for (;;) {
                    boost::system::error_code ec;
                    tcp::socket socket(asio::make_strand(pool));
                    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                    const auto executor = socket.get_executor();
                    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
                }
            },
            asio::detached);
    }
    ~bare_server() {
        asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
        pool.stop();
        pool.join();
    }
};

// ---- client side (its own pool) ----

using client_stream = websocket::stream<beast::tcp_stream>;

asio::awaitable<std::unique_ptr<client_stream>> connect(std::uint16_t port) {
    auto ws = std::make_unique<client_stream>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        asio::use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "lumotec-kivo");
    }));
    co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
    ws->text(true);
    co_return ws;
}

struct round_trip_result {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// mode 0: one connection sequential; 1: one connection, 64 in flight; 2: 100 connections each sequential.
round_trip_result run_round_trips(std::uint16_t port, int mode, int total) {
    asio::thread_pool client_pool(2);
    std::mutex mutex;
    std::vector<double> latencies;
    const int connections = mode == 2 ? 100 : 1;
    const int per_connection = total / connections;
    std::vector<std::unique_ptr<client_stream>> streams(static_cast<std::size_t>(connections));
    for (int c = 0; c < connections; ++c)
        streams[static_cast<std::size_t>(c)] =
            asio::co_spawn(asio::make_strand(client_pool), connect(port), asio::use_future).get();

    const auto start = clock_type::now();
    std::vector<std::future<void>> done;
    for (int c = 0; c < connections; ++c) {
        auto& ws = *streams[static_cast<std::size_t>(c)];
        done.push_back(asio::co_spawn(
            ws.get_executor(),
            [&ws, &mutex, &latencies, per_connection, mode]() -> asio::awaitable<void> {
                std::vector<double> own;
                own.reserve(static_cast<std::size_t>(per_connection));
                beast::flat_buffer buffer;
                if (mode == 1) {
                    // Writes and reads interleave on one strand: 64 requests stay outstanding.
                    std::deque<clock_type::time_point> sent;
                    int written = 0;
                    while (written < 64 && written < per_connection) {
                        sent.push_back(clock_type::now());
                        co_await ws.async_write(asio::buffer(request_frame), asio::use_awaitable);
                        ++written;
                    }
                    for (int received = 0; received < per_connection; ++received) {
                        co_await ws.async_read(buffer, asio::use_awaitable);
                        buffer.consume(buffer.size());
                        own.push_back(
                            std::chrono::duration<double, std::micro>(clock_type::now() - sent.front()).count());
                        sent.pop_front();
                        if (written < per_connection) {
                            sent.push_back(clock_type::now());
                            co_await ws.async_write(asio::buffer(request_frame), asio::use_awaitable);
                            ++written;
                        }
                    }
                } else {
                    for (int i = 0; i < per_connection; ++i) {
                        const auto t0 = clock_type::now();
                        co_await ws.async_write(asio::buffer(request_frame), asio::use_awaitable);
                        co_await ws.async_read(buffer, asio::use_awaitable);
                        buffer.consume(buffer.size());
                        own.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
                    }
                }
                std::lock_guard lock(mutex);
                latencies.insert(latencies.end(), own.begin(), own.end());
            },
            asio::use_future));
    }
    for (auto& f : done) f.get();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto& ws : streams) {
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
    streams.clear();
    client_pool.join();
    round_trip_result r;
    r.per_second = static_cast<double>(latencies.size()) / seconds;
    r.p50_us = percentile(latencies, 0.5);
    r.p99_us = percentile(latencies, 0.99);
    return r;
}

kivo_server* kivo_instance = nullptr;
bare_server* bare_instance = nullptr;

void BM_round_trips(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int total = smoke() ? 2000 : (mode == 0 ? 20000 : 100000);
    round_trip_result k, b;
    for (auto _ : state) {
        b = run_round_trips(bare_instance->port, mode, total);
        k = run_round_trips(kivo_instance->port, mode, total);
    }
    state.counters["kivo_per_s"] = k.per_second;
    state.counters["kivo_p50_us"] = k.p50_us;
    state.counters["kivo_p99_us"] = k.p99_us;
    state.counters["bare_per_s"] = b.per_second;
    state.counters["bare_p50_us"] = b.p50_us;
    state.counters["bare_p99_us"] = b.p99_us;
    state.counters["ratio_to_bare"] = b.per_second > 0 ? k.per_second / b.per_second : 0;
}

// ---- fan-out ----

struct changing_item final : lumo::kivo::client_value {
    std::string name;
    std::atomic<std::int64_t> changed_ns{0};
    std::string alias() const override { return name; }
    lumo::json value() const override { return changed_ns.load(); }
    bool readable_by(const lumo::kivo::client_context&) const override { return true; }
};

void BM_fan_out(benchmark::State& state) {
    const int item_count = 1000;
    const int client_count = smoke() ? 50 : 500;
    const int per_client = 100;
    const auto duration = smoke() ? std::chrono::milliseconds(500) : std::chrono::milliseconds(3000);

    kivo_server server;
    std::vector<std::shared_ptr<changing_item>> items;
    for (int i = 0; i < item_count; ++i) {
        auto item = std::make_shared<changing_item>();
        item->name = "item" + std::to_string(i);
        items.push_back(std::move(item));
    }
    asio::thread_pool client_pool(2);
    std::vector<std::unique_ptr<client_stream>> streams;
    for (int c = 0; c < client_count; ++c)
        streams.push_back(asio::co_spawn(asio::make_strand(client_pool), connect(server.port), asio::use_future).get());
    for (int i = 0; i < 1000 && static_cast<int>(server.snapshot().size()) < client_count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto clients = server.snapshot();
    // Client c holds items [c*2, c*2+100) modulo 1,000: every item has 50 holders.
    std::vector<std::vector<std::shared_ptr<lumo::kivo::client_context>>> holders(static_cast<std::size_t>(item_count));
    for (std::size_t c = 0; c < clients.size(); ++c)
        for (int k = 0; k < per_client; ++k)
            holders[(c * 2 + static_cast<std::size_t>(k)) % item_count].push_back(clients[c]);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> frames{0}, values{0}, max_per_frame{0};
    std::mutex mutex;
    std::vector<double> latencies;
    std::vector<std::future<void>> readers;
    for (auto& ws : streams) {
        readers.push_back(asio::co_spawn(
            ws->get_executor(),
            [&, s = ws.get()]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                std::vector<double> own;
                boost::system::error_code ec;
                while (!ec) {
                    co_await s->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                    const auto now = clock_type::now().time_since_epoch().count();
                    const auto data = buffer.cdata();
                    const auto frame = lumo::json::parse(static_cast<const char*>(data.data()),
                                                         static_cast<const char*>(data.data()) + data.size());
                    buffer.consume(buffer.size());
                    const auto& members = frame["data"];
                    frames.fetch_add(1);
                    values.fetch_add(members.size());
                    auto seen = max_per_frame.load();
                    while (members.size() > seen && !max_per_frame.compare_exchange_weak(seen, members.size())) {}
                    for (const auto& [alias, changed] : members.items())
                        own.push_back(static_cast<double>(now - changed.get<std::int64_t>()) / 1000.0);
                }
                std::lock_guard lock(mutex);
                latencies.insert(latencies.end(), own.begin(), own.end());
            },
            asio::use_future));
    }

    const double cpu_before = cpu_seconds();
    const auto start = clock_type::now();
    for (auto _ : state) {
        // 100 Hz: every item changes every 10 ms and is marked on each of its holders.
        auto tick = clock_type::now();
        while (clock_type::now() - start < duration) {
            for (int i = 0; i < item_count; ++i) {
                auto& item = *items[static_cast<std::size_t>(i)];
                item.changed_ns.store(clock_type::now().time_since_epoch().count());
                for (const auto& client : holders[static_cast<std::size_t>(i)])
                    client->get_connection().add_pending_value(items[static_cast<std::size_t>(i)]);
            }
            tick += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(tick);
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = cpu_seconds() - cpu_before;
    stop = true;
    for (auto& ws : streams) {
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
    for (auto& r : readers) r.wait();
    streams.clear();
    client_pool.join();

    state.counters["frames_per_s"] = static_cast<double>(frames.load()) / seconds;
    state.counters["values_per_frame"] =
        frames.load() ? static_cast<double>(values.load()) / static_cast<double>(frames.load()) : 0;
    state.counters["max_values_per_frame"] = static_cast<double>(max_per_frame.load());
    state.counters["p99_change_to_frame_us"] = percentile(latencies, 0.99);
    state.counters["cpu_cores"] = cpu / seconds;
    state.counters["clients"] = static_cast<double>(clients.size());
}

// ---- idle memory ----

double idle_bytes_per_client(std::uint16_t port, int count) {
    asio::io_context io;
    std::vector<std::unique_ptr<client_stream>> streams;
    const long before = rss_kib();
    for (int c = 0; c < count; ++c) {
        auto future = asio::co_spawn(io, connect(port), asio::use_future);
        io.run();
        io.restart();
        streams.push_back(future.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = rss_kib();
    for (auto& ws : streams) {
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
    streams.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Client and server sides live in this process; both anchors carry the same client side.
    return static_cast<double>(after - before) * 1024.0 / count;
}

void BM_idle_client_memory(benchmark::State& state) {
    // Both ends of every connection live in this process: two descriptors each, within the descriptor limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int count = smoke() ? 500 : static_cast<int>(std::min<rlim_t>(10000, (limit.rlim_cur - 500) / 2));
    double kivo = 0, bare = 0;
    for (auto _ : state) {
        bare = idle_bytes_per_client(bare_instance->port, count);
        kivo = idle_bytes_per_client(kivo_instance->port, count);
    }
    state.counters["kivo_bytes_per_client"] = kivo;
    state.counters["bare_bytes_per_client"] = bare;
    state.counters["ratio_to_bare"] = bare > 0 ? kivo / bare : 0;
    state.counters["clients"] = count;
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::prepare_for_many_connections();
    {
        kivo_server kivo;
        bare_server bare;
        kivo_instance = &kivo;
        bare_instance = &bare;
        benchmark::RegisterBenchmark("round_trips", BM_round_trips)
            ->Arg(0)
            ->Arg(1)
            ->Arg(2)
            ->ArgName("seq0_inflight1_conns2")
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("fan_out", BM_fan_out)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("idle_client_memory", BM_idle_client_memory)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    return 0;
}
