// Static files over keep-alive: the web server's file node against nginx serving the same directory in the same
// run, measured with wrk on a 1 KiB and a 1 MiB file, at 64 and 256 connections, plain and TLS. Reported: requests
// per second of both, their ratio, and for the large file the transfer rate in MB/s (the file node reads and
// writes in pieces; nginx uses sendfile on plain connections).
// Without wrk or nginx the benchmark skips itself. KIVO_BENCH_SMOKE=1 runs one short configuration.

#include <lumo/kivo/virtfs/fs_node.hpp>
#include <lumo/kivo/webserver/webserver.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
namespace whttp = lumo::web::server::http;
namespace fs = std::filesystem;

constexpr unsigned pool_threads = 4;

bool smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }
std::string wrk_duration() { return smoke() ? "1s" : "3s"; }

using bench_support::have;

fs::path work_dir() {
    static const fs::path dir = bench_support::make_readable_work_dir("kivo_static_bench_XXXXXX");
    return dir;
}

fs::path files_dir() { return work_dir() / "files"; }

void make_files() {
    fs::create_directories(files_dir());
    fs::permissions(files_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(files_dir() / "kib.bin", std::ios::binary) << std::string(1024, 'k');
    std::ofstream(files_dir() / "mib.bin", std::ios::binary) << std::string(1024 * 1024, 'm');
    for (const char* name : {"kib.bin", "mib.bin"})
        fs::permissions(files_dir() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
    bench_support::make_certificate(work_dir());
}

using bench_support::free_port;

// The web server with one file node, "/files/", over the directory.
struct kivo_server : bench_support::bench_webserver {
    kivo_server()
        : bench_webserver(pool_threads, work_dir(), [] {
              whttp::content_policy policy;
              policy.extension_types = {{"bin", "application/octet-stream"}};
              policy.uncompressed_types = {"application/octet-stream"};
              policy.default_max_age = 3600;
              return std::make_shared<whttp::virtfs::fs_node>("files", files_dir(), std::move(policy));
          }) {}
};

// nginx with as many workers as the web server has pool threads, serving the same directory under "/files/".
struct nginx_server {
    pid_t pid = -1;
    std::uint16_t plain = 0, tls = 0;
    bool ok = false;

    nginx_server() {
        if (!fs::exists("/usr/sbin/nginx")) return;
        const auto d = work_dir() / "nginx";
        fs::create_directories(d);
        plain = free_port();
        tls = free_port();
        std::ofstream(d / "nginx.conf")
            << "daemon off;\nworker_processes " << pool_threads << ";\npid " << (d / "nginx.pid").string()
            << ";\nerror_log " << (d / "error.log").string() << ";\nevents { worker_connections 4096; }\n"
            << "http {\n access_log off;\n sendfile on;\n keepalive_requests 1000000;\n client_body_temp_path "
            << d.string() << ";\n proxy_temp_path " << d.string() << ";\n fastcgi_temp_path " << d.string()
            << ";\n uwsgi_temp_path " << d.string() << ";\n scgi_temp_path " << d.string() << ";\n"
            << " server {\n  listen 127.0.0.1:" << plain << ";\n  listen 127.0.0.1:" << tls << " ssl;\n"
            << "  ssl_certificate " << (work_dir() / "cert.pem").string() << ";\n  ssl_certificate_key "
            << (work_dir() / "key.pem").string() << ";\n  root " << work_dir().string() << ";\n"
            << "  location /files/ { default_type application/octet-stream; }\n }\n}\n";
        pid = bench_support::start_reference_server(d);
        ok = bench_support::wait_until_accepting(plain);
    }
    ~nginx_server() { bench_support::stop_reference_server(pid); }
};

struct wrk_result {
    double rps = 0;
    double bytes_per_second = 0;
};

double with_unit(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "KB") return v * 1024;
    if (unit == "MB") return v * 1024 * 1024;
    if (unit == "GB") return v * 1024 * 1024 * 1024;
    return v;
}

wrk_result run_wrk(bool tls, std::uint16_t port, const char* path, int connections) {
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    const std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + wrk_duration() + " " + url + " 2>&1";
    const std::string out = bench_support::command_output(cmd);
    wrk_result r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))")))
        r.bytes_per_second = with_unit(m[1], m[2]);
    if (out.find("Non-2xx") != std::string::npos) r = {};  // wrong answers count as none
    return r;
}

kivo_server* kivo_instance = nullptr;
nginx_server* nginx_instance = nullptr;

// Args: file (0 = 1 KiB, 1 = 1 MiB), connections, tls.
void BM_static_file(benchmark::State& state) {
    const char* path = state.range(0) ? "/files/mib.bin" : "/files/kib.bin";
    const int connections = static_cast<int>(state.range(1));
    const bool tls = state.range(2) != 0;
    wrk_result k, n;
    for (auto _ : state) {
        k = run_wrk(tls, tls ? kivo_instance->tls : kivo_instance->plain, path, connections);
        n = run_wrk(tls, tls ? nginx_instance->tls : nginx_instance->plain, path, connections);
    }
    state.counters["kivo_rps"] = k.rps;
    state.counters["nginx_rps"] = n.rps;
    state.counters["ratio_to_nginx"] = n.rps > 0 ? k.rps / n.rps : 0;
    if (state.range(0)) {
        state.counters["kivo_MBps"] = k.bytes_per_second / 1e6;
        state.counters["nginx_MBps"] = n.bytes_per_second / 1e6;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!have("wrk") || !have("openssl") || !fs::exists("/usr/sbin/nginx")) {
        std::cout << "bench_static: wrk, openssl or nginx not installed (scripts/setup.sh --bench); skipped.\n";
        return 0;
    }
    bench_support::prepare_for_many_connections();
    make_files();
    kivo_server kivo;
    nginx_server nginx;
    if (!nginx.ok) {
        std::cout << "bench_static: nginx did not start; skipped.\n";
        return 0;
    }
    kivo_instance = &kivo;
    nginx_instance = &nginx;

    auto* b = benchmark::RegisterBenchmark("BM_static_file", BM_static_file)
                  ->ArgNames({"mib", "connections", "tls"})
                  ->Iterations(1)
                  ->Unit(benchmark::kMillisecond);
    if (smoke()) {
        b->Args({0, 64, 0});
    } else {
        for (int file : {0, 1})
            for (int connections : {64, 256})
                for (int tls : {0, 1}) b->Args({file, connections, tls});
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
