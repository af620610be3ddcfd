#pragma once

// A small Modbus gateway on loopback for tests and benchmarks: a device memory that answers every function code,
// plus scripted answers (raw bytes, silence, closing), holding answers back until N requests are in, and
// restarting on the same port. One thread per connection, blocking sockets.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace lumo::modbus::test {

using bytes = std::vector<std::uint8_t>;

class fake_gateway {
public:
    // What a script wants done with one request frame; no value means the device answers.
    struct action {
        bytes reply;         // sent as is (a whole frame, or any bytes)
        bool close = false;  // close the connection after sending the reply
    };
    using script = std::function<std::optional<action>(const bytes& frame)>;

    explicit fake_gateway(std::uint16_t port = 0) { start(port); }
    ~fake_gateway() { stop(); }
    fake_gateway(const fake_gateway&) = delete;
    fake_gateway& operator=(const fake_gateway&) = delete;

    std::uint16_t port() const { return port_; }

    void set_script(script s) {
        std::lock_guard lock{mutex_};
        script_ = std::move(s);
    }
    // Answers are held back until this many requests have arrived, then sent in reverse order of arrival.
    void hold_until(std::size_t count) {
        std::lock_guard lock{mutex_};
        hold_count_ = count;
    }
    std::vector<bytes> frames() {
        std::lock_guard lock{mutex_};
        return frames_;
    }
    void clear_frames() {
        std::lock_guard lock{mutex_};
        frames_.clear();
    }
    std::size_t connections() const { return accepted_.load(); }
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }

    std::array<std::uint16_t, 65536> holding{};
    std::array<std::uint16_t, 65536> input{};
    std::array<bool, 65536> coils{};
    std::array<bool, 65536> discrete{};

    // Stops listening and drops every connection; start() listens again (on the same port when given).
    void stop() {
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets;
        {
            std::lock_guard lock{mutex_};
            if (!running_) return;
            running_ = false;
            // Blocked calls wake on shutdown; the sockets are closed only once their threads are gone.
            ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
            for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
            threads = std::move(threads_);
            sockets = std::move(sockets_);
        }
        if (accept_thread_.joinable()) accept_thread_.join();
        for (auto& t : threads) t.join();
        boost::system::error_code ignored;
        for (auto& s : sockets) s->close(ignored);
        acceptor_->close(ignored);
    }

    void start(std::uint16_t port = 0) {
        using boost::asio::ip::tcp;
        acceptor_ = std::make_unique<tcp::acceptor>(io_);
        const tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"), port ? port : port_};
        acceptor_->open(endpoint.protocol());
        acceptor_->set_option(tcp::acceptor::reuse_address(true));
        acceptor_->bind(endpoint);
        acceptor_->listen();
        port_ = acceptor_->local_endpoint().port();
        running_ = true;
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    // The frame a device sends for a request, from the memory above.
    bytes device_answer(const bytes& frame) {
        const std::uint8_t fc = frame[7];
        const std::uint16_t address = be16(&frame[8]);
        const std::uint16_t value = be16(&frame[10]);
        bytes pdu{fc};
        switch (fc) {
            case 1:
            case 2: {
                const auto& memory = fc == 1 ? coils : discrete;
                const std::size_t n = (value + 7) / 8;
                pdu.push_back(static_cast<std::uint8_t>(n));
                pdu.resize(2 + n, 0);
                for (std::size_t k = 0; k < value; ++k)
                    if (memory[(address + k) & 0xFFFF]) pdu[2 + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
                break;
            }
            case 3:
            case 4: {
                const auto& memory = fc == 3 ? holding : input;
                pdu.push_back(static_cast<std::uint8_t>(2 * value));
                for (std::size_t k = 0; k < value; ++k) put16(pdu, memory[(address + k) & 0xFFFF]);
                break;
            }
            case 5:
                coils[address] = value == 0xFF00;
                pdu.insert(pdu.end(), frame.begin() + 8, frame.begin() + 12);
                break;
            case 6:
                holding[address] = value;
                pdu.insert(pdu.end(), frame.begin() + 8, frame.begin() + 12);
                break;
            case 15:
                for (std::size_t k = 0; k < value; ++k)
                    coils[(address + k) & 0xFFFF] = (frame[13 + k / 8] >> (k % 8)) & 1;
                pdu.insert(pdu.end(), frame.begin() + 8, frame.begin() + 12);
                break;
            case 16:
                for (std::size_t k = 0; k < value; ++k) holding[(address + k) & 0xFFFF] = be16(&frame[13 + 2 * k]);
                pdu.insert(pdu.end(), frame.begin() + 8, frame.begin() + 12);
                break;
            default:
                pdu = {static_cast<std::uint8_t>(fc | 0x80), 1};
        }
        return response(frame, pdu);
    }

    // A response frame to a request: its transaction id and unit, the given PDU.
    static bytes response(const bytes& request, const bytes& pdu) {
        bytes out{request[0], request[1], 0, 0};
        put16(out, static_cast<std::uint16_t>(pdu.size() + 1));
        out.push_back(request[6]);
        out.insert(out.end(), pdu.begin(), pdu.end());
        return out;
    }
    static std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
    static void put16(bytes& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }

private:
    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_->accept(*socket, ec);
            if (ec) return;
            socket->set_option(boost::asio::ip::tcp::no_delay(true));
            std::lock_guard lock{mutex_};
            if (!running_) return;
            ++accepted_;
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] { serve(socket); });
        }
    }

    // Reads what has arrived, answers every complete request, and writes the answers together.
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
        std::vector<bytes> held;
        bytes in(64 * 1024);
        std::size_t have = 0;
        bytes out;
        for (;;) {
            boost::system::error_code ec;
            have += socket->read_some(boost::asio::buffer(in.data() + have, in.size() - have), ec);
            if (ec) return;
            std::size_t at = 0;
            bool close = false;
            out.clear();
            while (have - at >= 7 && !close) {
                const std::size_t size = 6 + be16(&in[at + 4]);
                if (size < 7) return;
                if (have - at < size) break;
                const bytes frame(in.begin() + static_cast<std::ptrdiff_t>(at),
                                  in.begin() + static_cast<std::ptrdiff_t>(at + size));
                at += size;
                std::optional<action> scripted;
                std::size_t hold = 0;
                {
                    std::lock_guard lock{mutex_};
                    frames_.push_back(frame);
                    if (script_) scripted = script_(frame);
                    hold = hold_count_;
                }
                changed_.notify_all();
                const action act = scripted ? *scripted : action{device_answer(frame), false};
                if (hold > 0) {
                    held.push_back(act.reply);
                    if (held.size() < hold) continue;
                    for (auto it = held.rbegin(); it != held.rend(); ++it)
                        out.insert(out.end(), it->begin(), it->end());
                    held.clear();
                    continue;
                }
                out.insert(out.end(), act.reply.begin(), act.reply.end());
                close = act.close;
            }
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
            if (!out.empty()) boost::asio::write(*socket, boost::asio::buffer(out), ec);
            if (close || ec) {
                ::shutdown(socket->native_handle(), SHUT_RDWR);
                return;
            }
        }
    }

    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    script script_;
    std::size_t hold_count_ = 0;
    std::vector<bytes> frames_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
    std::atomic<std::size_t> accepted_{0};
    bool running_ = false;
};

}  // namespace lumo::modbus::test
