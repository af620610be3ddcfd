#pragma once

// What the benchmarks that measure against a reference web server share: the server runs in the foreground from a
// directory that holds its nginx.conf, is waited for (bounded) until it accepts on loopback, and is stopped gracefully.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace bench_support {

// Starts the reference server with `dir` as its prefix; the pid of the child, or -1.
inline pid_t start_reference_server(const std::filesystem::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string conf = (dir / "nginx.conf").string();
        const std::string prefix = dir.string() + "/";
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether 127.0.0.1:`port` accepts a connection within five seconds.
inline bool wait_until_accepting(std::uint16_t port) {
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
    }
    return ok;
}

// Lets the server finish what it serves, then reaps it.
inline void stop_reference_server(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGQUIT);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace bench_support
