// Requests per second and latency of the web server over keep-alive, measured with wrk against two anchors in
// the same run: a bare coroutine server of the same shape (one strand per connection, same pool size) and
// nginx serving the same bytes. Also the memory of idle keep-alive connections against the bare server.
// Without wrk the benchmark skips itself; without nginx the nginx anchor is left out.
// KIVO_BENCH_SMOKE=1 runs one short configuration.

#include <lumo/kivo/webserver/webserver.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>
#include <tuple>

#include "../support/process_limits.hpp"
#include "../support/reference_server.hpp"
#include "../support/web_bench.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace whttp = lumo::web::server::http;
using tcp = asio::ip::tcp;

constexpr unsigned pool_threads = 4;
const std::string kib(1024, 'k');

bool smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }
std::string wrk_duration() { return smoke() ? "1s" : "3s"; }

using bench_support::have;

std::filesystem::path work_dir() {
    static const std::filesystem::path dir = bench_support::make_readable_work_dir("kivo_http_bench_XXXXXX");
    return dir;
}

// A self-signed EC certificate for all three servers.
void make_certificate() { bench_support::make_certificate(work_dir()); }

using bench_support::free_port;

// ---------------------------------------------------------------------------------------------------
// The web server with one provider that answers 1 KiB.

class kib_provider final : public whttp::virtfs::node_impl<kib_provider> {
public:
    static constexpr std::size_t body_index = 0;
    kib_provider() : node_impl("kib") {}
    asio::awaitable<unsigned> on_request(const whttp::url_path&, whttp::request<bhttp::empty_body>& request,
                                         const whttp::transport_info&, whttp::response_variant& response) {
        auto r = whttp::make_response(bhttp::status::ok, request.base());
        r.set(bhttp::field::content_type, "application/octet-stream");
        r.body() = kib;
        r.content_length(kib.size());
        response = std::move(r);
        co_return 200u;
    }
};

struct kivo_server : bench_support::bench_webserver {
    kivo_server() : bench_webserver(pool_threads, work_dir(), [] { return std::make_shared<kib_provider>(); }) {}
};

// ---------------------------------------------------------------------------------------------------
// The bare anchor: accept loop, one coroutine per connection on its own strand, read, answer, repeat.

template <class Stream>
asio::awaitable<void> bare_session(Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::empty_body> request;
        boost::system::error_code ec;
        co_await bhttp::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        bhttp::response<bhttp::string_body> r;
        r.version(request.version());
        r.keep_alive(request.keep_alive());
        if (request.target() == "/kib") {
            r.result(bhttp::status::ok);
            r.set(bhttp::field::content_type, "application/octet-stream");
            r.body() = kib;
        } else {
            r.result(bhttp::status::not_found);
            r.set(bhttp::field::content_type, "text/plain");
            r.body() = "404";
        }
        r.content_length(r.body().size());
        co_await bhttp::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !r.keep_alive()) co_return;
    }
}

struct bare_server {
    asio::thread_pool pool{pool_threads};
    asio::ssl::context context{asio::ssl::context::tls_server};
    tcp::acceptor plain_acceptor{pool}, tls_acceptor{pool};
    std::uint16_t plain = 0, tls = 0;

    bare_server() {
        context.use_certificate_chain_file((work_dir() / "cert.pem").string());
        context.use_private_key_file((work_dir() / "key.pem").string(), asio::ssl::context::pem);
        for (auto* a : {&plain_acceptor, &tls_acceptor}) {
            a->open(tcp::v4());
            a->set_option(asio::socket_base::reuse_address(true));
            a->bind({asio::ip::make_address("127.0.0.1"), 0});
            a->listen(asio::socket_base::max_listen_connections);
        }
        plain = plain_acceptor.local_endpoint().port();
        tls = tls_acceptor.local_endpoint().port();
        asio::co_spawn(pool, accept_loop(false), asio::detached);
        asio::co_spawn(pool, accept_loop(true), asio::detached);
    }
    asio::awaitable<void> accept_loop(bool secure) {
        auto& acceptor = secure ? tls_acceptor : plain_acceptor;
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::make_strand(pool), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto executor = socket.get_executor();
            if (!secure) {
                asio::co_spawn(executor, bare_session(std::move(socket)), asio::detached);
                continue;
            }
            asio::co_spawn(
                executor,
                [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                    asio::ssl::stream<tcp::socket> stream(std::move(s), context);
                    boost::system::error_code hec;
                    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::redirect_error(asio::use_awaitable, hec));
                    if (!hec) co_await bare_session(std::move(stream));
                },
                asio::detached);
        }
    }
    ~bare_server() {
        asio::post(pool, [this] {
            boost::system::error_code ignored;
            plain_acceptor.close(ignored);
            tls_acceptor.close(ignored);
        });
        pool.stop();
        pool.join();
    }
};

// ---------------------------------------------------------------------------------------------------
// nginx with the same two answers.

struct nginx_server {
    pid_t pid = -1;
    std::uint16_t plain = 0, tls = 0;
    bool ok = false;

    nginx_server() {
        if (!have("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return;
        const auto d = work_dir() / "nginx";
        std::filesystem::create_directories(d / "html");
        std::ofstream(d / "html" / "kib", std::ios::binary) << kib;
        plain = free_port();
        tls = free_port();
        std::ofstream(d / "nginx.conf")
            << "daemon off;\nworker_processes " << pool_threads << ";\npid " << (d / "nginx.pid").string()
            << ";\nerror_log " << (d / "error.log").string() << ";\nevents { worker_connections 4096; }\n"
            << "http {\n access_log off;\n keepalive_requests 1000000;\n client_body_temp_path " << d.string()
            << ";\n proxy_temp_path " << d.string() << ";\n fastcgi_temp_path " << d.string() << ";\n"
            << " uwsgi_temp_path " << d.string() << ";\n scgi_temp_path " << d.string() << ";\n"
            << " server {\n  listen 127.0.0.1:" << plain << ";\n  listen 127.0.0.1:" << tls << " ssl;\n"
            << "  ssl_certificate " << (work_dir() / "cert.pem").string() << ";\n  ssl_certificate_key "
            << (work_dir() / "key.pem").string() << ";\n  root " << (d / "html").string() << ";\n"
            << "  location = /kib { default_type application/octet-stream; }\n"
            << "  location / { default_type text/plain; return 404 \"404\"; }\n }\n}\n";
        pid = bench_support::start_reference_server(d);
        ok = bench_support::wait_until_accepting(plain);
    }
    ~nginx_server() { bench_support::stop_reference_server(pid); }
};

// ---------------------------------------------------------------------------------------------------
// wrk

struct wrk_result {
    double rps = 0, p50_us = 0, p99_us = 0;
};

double to_us(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "us") return v;
    if (unit == "ms") return v * 1000;
    if (unit == "s") return v * 1000000;
    return v;
}

wrk_result run_wrk(bool tls, std::uint16_t port, const char* path, int connections) {
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    const std::string cmd =
        "wrk -t4 -c" + std::to_string(connections) + " -d" + wrk_duration() + " --latency " + url + " 2>&1";
    const std::string out = bench_support::command_output(cmd);
    wrk_result r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) r.p50_us = to_us(m[1], m[2]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_us = to_us(m[1], m[2]);
    if (out.find("Non-2xx") != std::string::npos && std::string(path) == "/kib") r.rps = 0;  // wrong answers
    return r;
}

kivo_server* kivo_instance = nullptr;
bare_server* bare_instance = nullptr;
nginx_server* nginx_instance = nullptr;

// Args: path (0 = /nope, 1 = /kib), connections, tls.
void BM_keepalive(benchmark::State& state) {
    const char* path = state.range(0) ? "/kib" : "/nope";
    const int connections = static_cast<int>(state.range(1));
    const bool tls = state.range(2) != 0;
    wrk_result k, b, n;
    for (auto _ : state) {
        k = run_wrk(tls, tls ? kivo_instance->tls : kivo_instance->plain, path, connections);
        b = run_wrk(tls, tls ? bare_instance->tls : bare_instance->plain, path, connections);
        if (nginx_instance->ok) n = run_wrk(tls, tls ? nginx_instance->tls : nginx_instance->plain, path, connections);
    }
    state.counters["kivo_rps"] = k.rps;
    state.counters["kivo_p50_us"] = k.p50_us;
    state.counters["kivo_p99_us"] = k.p99_us;
    state.counters["bare_rps"] = b.rps;
    state.counters["bare_p50_us"] = b.p50_us;
    state.counters["bare_p99_us"] = b.p99_us;
    state.counters["ratio_to_bare"] = b.rps > 0 ? k.rps / b.rps : 0;
    if (nginx_instance->ok) {
        state.counters["nginx_rps"] = n.rps;
        state.counters["nginx_p99_us"] = n.p99_us;
        state.counters["ratio_to_nginx"] = n.rps > 0 ? k.rps / n.rps : 0;
    }
}

long rss_kib() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Opens `count` keep-alive connections that each made one request and then stay idle; RSS grows by what the
// server keeps per connection (the client side holds only the socket).
double idle_bytes_per_connection(std::uint16_t port, int count) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    const long before = rss_kib();
    const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        timeval tv{5, 0};  // bounded: a connection the server never answers does not stall the run
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Every connection has its answer: the server has read and written once and now waits.
    char buffer[256];
    for (int fd : fds) ::recv(fd, buffer, sizeof buffer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = rss_kib();
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fds.empty() ? 0 : (after - before) * 1024.0 / static_cast<double>(fds.size());
}

void BM_idle_connection_memory(benchmark::State& state) {
    // Both ends of every connection live in this process: keep within its descriptor limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int count = static_cast<int>(std::min<rlim_t>(smoke() ? 1000 : 10000, (limit.rlim_cur - 200) / 2));
    double kivo = 0, bare = 0;
    for (auto _ : state) {
        kivo = idle_bytes_per_connection(kivo_instance->plain, count);
        bare = idle_bytes_per_connection(bare_instance->plain, count);
    }
    state.counters["kivo_bytes_per_conn"] = kivo;
    state.counters["bare_bytes_per_conn"] = bare;
    state.counters["ratio_to_bare"] = bare > 0 ? kivo / bare : 0;
    state.counters["connections"] = count;
}

}  // namespace

int main(int argc, char** argv) {
    if (!have("wrk") || !have("openssl")) {
        std::cout << "bench_http: wrk or openssl not installed (scripts/setup.sh --bench); skipped.\n";
        return 0;
    }
    bench_support::prepare_for_many_connections();
    make_certificate();
    kivo_server kivo;
    bare_server bare;
    nginx_server nginx;
    kivo_instance = &kivo;
    bare_instance = &bare;
    nginx_instance = &nginx;
    if (!nginx.ok) std::cout << "bench_http: nginx not available; the nginx anchor is left out.\n";

    auto* b = benchmark::RegisterBenchmark("keepalive", BM_keepalive);
    if (smoke()) {
        b->Args({0, 64, 0});
    } else {
        for (int tls : {0, 1})
            for (int path : {0, 1})
                for (int c : {64, 256}) b->Args({path, c, tls});
    }
    b->ArgNames({"kib", "conns", "tls"})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("idle_connection_memory", BM_idle_connection_memory)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
    return 0;
}
