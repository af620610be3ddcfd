#pragma once

// A blocking loopback client for conversations byte by byte: every read is bounded by a receive timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace lumo::test {

class raw_client {
public:
    explicit raw_client(std::uint16_t port, int timeout_ms = 5000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~raw_client() {
        if (fd_ >= 0) ::close(fd_);
    }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the peer closes, or until the timeout passes without a byte.
    std::string read_all() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads until `count` complete responses (headers plus Content-Length bytes) have arrived.
    std::string read_responses(std::size_t count) {
        std::string out;
        char buffer[4096];
        while (complete_responses(out) < count) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the peer closed the connection (end of stream) within the timeout.
    bool closed_by_peer() {
        char c;
        const auto n = ::recv(fd_, &c, 1, 0);
        return n == 0;
    }
    // True when the peer ended the connection (closed or reset) before the receive timeout.
    bool ended_by_peer() {
        char c;
        const auto n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    int fd() const noexcept { return fd_; }

    static std::size_t complete_responses(const std::string& s) {
        std::size_t count = 0, pos = 0;
        for (;;) {
            const auto end = s.find("\r\n\r\n", pos);
            if (end == std::string::npos) return count;
            std::size_t length = 0;
            const auto header = s.substr(pos, end - pos);
            if (const auto cl = header.find("Content-Length: "); cl != std::string::npos)
                length = std::stoul(header.substr(cl + 16));
            if (s.size() < end + 4 + length) return count;
            pos = end + 4 + length;
            ++count;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace lumo::test
