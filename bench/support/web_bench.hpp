#pragma once

// What the web server benchmarks share: a work directory the reference server's workers may read, a self-signed
// certificate in it, free loopback ports, and the server under test listening plain and with TLS on loopback.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/webserver/webserver.hpp>

namespace bench_support {

// What `command` writes on its standard output (the whole of it, once it has ended).
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh directory below the temporary one, named from `pattern` (ending in XXXXXX). The reference server's workers
// run as another user: they must be able to read what is served from it.
inline std::filesystem::path make_readable_work_dir(const char* pattern) {
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / pattern).string();
    ::mkdtemp(t.data());
    fs::permissions(t, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    return fs::path(t);
}

// cert.pem and key.pem in `dir`: a self-signed EC certificate for localhost.
inline void make_certificate(const std::filesystem::path& dir) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl");
}

inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A plain and a TLS listener (cert.pem and key.pem of `dir`) on 127.0.0.1; their ports, plain first.
inline std::pair<std::uint16_t, std::uint16_t> listen_plain_and_tls(lumo::kivo::webserver& server,
                                                                    const std::filesystem::path& dir) {
    lumo::kivo::listener_info info;
    info.address = boost::asio::ip::make_address("127.0.0.1");
    server.add_listener(info, nullptr);
    const auto plain = server.listener_endpoints().back().port();
    info.use_tls = true;
    info.tls_certificate_path = dir / "cert.pem";
    info.tls_private_key_path = dir / "key.pem";
    server.add_listener(info, nullptr);
    return {plain, server.listener_endpoints().back().port()};
}

// Stops listening, closes the sessions, and waits for the pool's threads.
inline void shut_down(std::unique_ptr<lumo::kivo::webserver>& server, boost::asio::thread_pool& pool) {
    server->stop_listeners();
    server->close_sessions();
    server.reset();
    pool.join();
}

// The web server under test on its own pool of `threads` with one node below its root (what `make_node` gives),
// listening plain and with TLS (the certificate of `dir`) on loopback.
struct bench_webserver {
    boost::asio::thread_pool pool;
    std::unique_ptr<lumo::kivo::webserver> server;
    std::uint16_t plain = 0, tls = 0;

    template <class MakeNode>
    bench_webserver(unsigned threads, const std::filesystem::path& dir, MakeNode&& make_node) : pool(threads) {
        auto log = std::make_shared<spdlog::logger>("webserver", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_unique<lumo::kivo::webserver>(pool.get_executor(), log, dir);
        server->root_provider()->add_child(make_node());
        std::tie(plain, tls) = listen_plain_and_tls(*server, dir);
    }
    ~bench_webserver() { shut_down(server, pool); }
    bench_webserver(const bench_webserver&) = delete;
    bench_webserver& operator=(const bench_webserver&) = delete;
};

}  // namespace bench_support
