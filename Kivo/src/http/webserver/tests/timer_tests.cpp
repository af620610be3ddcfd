// The session and detection timers, on their real 15-second deadlines (ctest label "slow").

#include "raw_client.hpp"

#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/test/temp_dir.hpp>

#include <boost/asio/thread_pool.hpp>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

using lumo::kivo::listener_info;
using lumo::kivo::webserver;
using lumo::test::raw_client;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

class timer_fixture : public ::testing::Test {
protected:
    timer_fixture() : pool_(2) {
        logger_ = std::make_shared<spdlog::logger>("webserver", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_level(spdlog::level::debug);
        server_ = std::make_unique<webserver>(pool_.get_executor(), logger_, dir_.path());
    }
    ~timer_fixture() override {
        server_->stop_listeners();
        server_->close_sessions();
        server_.reset();
        pool_.join();
    }
    std::uint16_t start(bool tls) {
        listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        if (tls) {
            const auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
            const std::string cmd =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-days 1 -subj /CN=localhost -keyout '" +
                key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            info.use_tls = true;
            info.tls_certificate_path = cert;
            info.tls_private_key_path = key;
        }
        server_->add_listener(info, nullptr);
        return server_->listener_endpoints().back().port();
    }
    // Seconds until the peer closes (end of stream), waiting at most 25 s.
    static double seconds_until_closed(raw_client& client) {
        const auto begin = clock_type::now();
        EXPECT_TRUE(client.closed_by_peer());
        return std::chrono::duration<double>(clock_type::now() - begin).count();
    }

    lumo::test::temp_dir dir_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
    boost::asio::thread_pool pool_;
    std::unique_ptr<webserver> server_;
};

TEST_F(timer_fixture, an_idle_keep_alive_connection_is_closed_gracefully_after_15_seconds) {
    raw_client client(start(false), 25000);
    client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(client.read_responses(1).find("404"), std::string::npos);
    const double waited = seconds_until_closed(client);
    EXPECT_GT(waited, 14.0);
    EXPECT_LT(waited, 17.5);
}

TEST_F(timer_fixture, silent_and_half_finished_tls_connections_are_dropped_after_15_seconds) {
    const auto port = start(true);
    // Nothing at all: detection gives up at its deadline.
    raw_client silent(port, 25000);
    // A ClientHello that starts but never finishes: decided as TLS, then the handshake timer ends it.
    raw_client partial(port, 25000);
    partial.send(std::string("\x16\x03\x01\x00\x40\x01\x00\x00\x3c", 9));
    const auto begin = clock_type::now();
    EXPECT_TRUE(partial.ended_by_peer());
    const double handshake = std::chrono::duration<double>(clock_type::now() - begin).count();
    EXPECT_TRUE(silent.ended_by_peer());
    const double detection = std::chrono::duration<double>(clock_type::now() - begin).count();
    EXPECT_GT(handshake, 14.0);
    EXPECT_LT(handshake, 17.5);
    EXPECT_LT(detection, 17.5);
    logger_->flush();
    const std::string log = log_.str();
    EXPECT_NE(log.find("async_detect_ssl() failed!"), std::string::npos) << log;
    EXPECT_EQ(log.find("tls handshake failed!"), std::string::npos) << log;
}

}  // namespace
