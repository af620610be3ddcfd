// Conversations with a running web server over loopback: plain and TLS listeners, keep-alive, limits, error
// forms, redirects and the silent cases.

#include "raw_client.hpp"

#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/test/temp_dir.hpp>

#include <boost/asio/thread_pool.hpp>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using lumo::kivo::listener_info;
using lumo::kivo::webserver;
using lumo::test::raw_client;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class web_fixture : public ::testing::Test {
protected:
    web_fixture() : pool_(4) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        logger_ = std::make_shared<spdlog::logger>("webserver", sink_);
        logger_->set_level(spdlog::level::trace);
        server_ = std::make_unique<webserver>(pool_.get_executor(), logger_, dir_.path());
    }
    ~web_fixture() override {
        server_->stop_listeners();
        server_->close_sessions();
        server_.reset();
        pool_.join();
    }

    std::uint16_t start_plain() {
        listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        info.port = 0;
        server_->add_listener(info, nullptr);
        return server_->listener_endpoints().back().port();
    }

    // A self-signed EC certificate made with the openssl command line.
    void make_certificate() {
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=localhost -keyout '" +
            key_.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::uint16_t start_tls() {
        make_certificate();
        listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        info.use_tls = true;
        info.tls_certificate_path = cert_;
        info.tls_private_key_path = key_;
        server_->add_listener(info, nullptr);
        return server_->listener_endpoints().back().port();
    }

    std::string log() {
        logger_->flush();
        return log_.str();
    }

    lumo::test::temp_dir dir_;
    std::filesystem::path cert_, key_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    boost::asio::thread_pool pool_;
    std::unique_ptr<webserver> server_;
};

TEST_F(web_fixture, unknown_path_gets_404_and_the_connection_stays_for_the_next_requests) {
    raw_client client(start_plain());
    // Three pipelined requests in one packet: each is answered, in order.
    client.send(
        "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /.download HTTP/1.1\r\nHost: x\r\n\r\n"
        "OPTIONS /any HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string replies = client.read_responses(3);
    EXPECT_EQ(replies.find("HTTP/1.1 404 Not Found\r\n"), 0u) << replies;
    EXPECT_NE(replies.find("Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n404"), std::string::npos) << replies;
    EXPECT_NE(replies.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\r\n\r\n403"), std::string::npos) << replies;
    EXPECT_NE(replies.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << replies;
    // Still open: one more request on the same connection.
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_responses(1).find("HTTP/1.1 403"), std::string::npos);
}

TEST_F(web_fixture, http10_and_connection_close_end_the_connection_after_the_response) {
    const auto port = start_plain();
    for (const char* request : {"GET /a HTTP/1.0\r\n\r\n", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
        raw_client client(port);
        client.send(request);
        const std::string reply = client.read_all();
        EXPECT_NE(reply.find(" 404 Not Found\r\n"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("404")) << reply;
    }
}

TEST_F(web_fixture, body_limits_of_unclaimed_requests) {
    const auto port = start_plain();
    {
        // Exactly the limit: read and routed.
        raw_client client(port);
        client.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
        client.send(std::string(1048576, 'a'));
        EXPECT_NE(client.read_responses(1).find("HTTP/1.1 404"), std::string::npos);
    }
    {
        // One byte more: refused before the body is read, with an empty 500 that has a length.
        raw_client client(port);
        client.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
        const std::string reply = client.read_responses(1);
        EXPECT_EQ(reply.find("HTTP/1.1 500 Internal Server Error\r\n"), 0u) << reply;
        EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
    }
}

TEST_F(web_fixture, malformed_target_is_answered_400_and_oversized_header_closes_silently) {
    const auto port = start_plain();
    {
        raw_client client(port);
        client.send("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.read_responses(1).find("HTTP/1.1 400 Bad Request\r\n"), 0u);
    }
    {
        raw_client client(port);
        client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8200, 'b') + "\r\n\r\n");
        EXPECT_EQ(client.read_all(), "");
    }
    EXPECT_NE(log().find("read failed!\n  error_code(): beast.http:"), std::string::npos) << log();
}

TEST_F(web_fixture, websocket_upgrades_are_refused_without_a_handler) {
    const auto port = start_plain();
    raw_client client(port);
    client.send(
        "GET /p HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string reply = client.read_responses(1);
    EXPECT_EQ(reply.find("HTTP/1.1 400 Bad Request\r\n"), 0u) << reply;
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
    // With a declared body the upgrade is refused with 500 before anything reaches a handler.
    raw_client second(port);
    second.send(
        "GET /p HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(second.read_responses(1).find("HTTP/1.1 500"), 0u);
}

TEST_F(web_fixture, a_second_listener_on_a_bound_endpoint_fails_to_bind) {
    const auto port = start_plain();
    listener_info info;
    info.address = boost::asio::ip::make_address("127.0.0.1");
    info.port = port;
    try {
        server_->add_listener(info, nullptr);
        FAIL() << "bound twice";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos);
    }
    EXPECT_EQ(server_->listener_endpoints().size(), 1u);
    EXPECT_TRUE(server_->has_listener(info.address, port));
    server_->stop_listener(info.address, port);
    EXPECT_FALSE(server_->has_listener(info.address, port));
    // The same endpoint binds again at once (address reuse).
    server_->add_listener(info, nullptr);
    EXPECT_TRUE(server_->has_listener(info.address, port));
}

TEST_F(web_fixture, tls_listener_serves_https_and_redirects_plain_http) {
    const auto port = start_tls();
    const std::string p = std::to_string(port);
    const std::string reply = run("curl -sk -i --max-time 10 https://127.0.0.1:" + p + "/nope");
    EXPECT_EQ(reply.find("HTTP/1.1 404 Not Found\r\n"), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n404")) << reply;
    // TLS 1.2 with the EC certificate works too.
    const std::string tls12 = run("curl -sk -i --tlsv1.2 --tls-max 1.2 --max-time 10 https://127.0.0.1:" + p + "/x");
    EXPECT_EQ(tls12.find("HTTP/1.1 404"), 0u) << tls12;

    raw_client client(port);
    client.send("GET /index.html?x=1 HTTP/1.1\r\nHost: example.test:8443\r\n\r\n");
    const std::string redirect = client.read_all();
    EXPECT_EQ(redirect.find("HTTP/1.1 307 Temporary Redirect\r\n"), 0u) << redirect;
    EXPECT_NE(redirect.find("Location: https://example.test:8443/index.html?x=1\r\n"), std::string::npos) << redirect;

    raw_client no_host(port);
    no_host.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(no_host.read_all(), "");
    EXPECT_NE(log().find("Unable to redirect http to https: No \"host\" field found in request."), std::string::npos);
}

TEST_F(web_fixture, a_failed_handshake_closes_the_connection_at_once) {
    const auto port = start_tls();
    raw_client client(port, 3000);  // far below the 15-second handshake timer
    // A record that detection takes for a ClientHello, whose content is no valid handshake.
    std::string hello("\x16\x03\x01\x00\x26\x01\x00\x00\x22", 9);
    hello.append(34, '\x7f');
    client.send(hello);
    const auto begin = std::chrono::steady_clock::now();
    const std::string answer = client.read_all();  // the alert, then the end of the connection
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], '\x15');
    EXPECT_NE(log().find("tls handshake failed!\n  error_code(): asio.ssl:"), std::string::npos) << log();
}

TEST_F(web_fixture, tls_listener_with_a_key_that_does_not_load_fails_to_start) {
    make_certificate();
    std::ofstream(dir_ / "bad.pem") << "not a key";
    listener_info info;
    info.address = boost::asio::ip::make_address("127.0.0.1");
    info.use_tls = true;
    info.tls_certificate_path = cert_;
    info.tls_private_key_path = dir_ / "bad.pem";
    EXPECT_THROW(server_->add_listener(info, nullptr), std::system_error);
    EXPECT_TRUE(server_->listener_endpoints().empty());
    EXPECT_NE(log().find("Failed to load private key file."), std::string::npos);
    // A relative path is found below the executable's directory (here: the fixture's directory).
    info.tls_private_key_path = "key.pem";
    info.tls_certificate_path = "cert.pem";
    EXPECT_NO_THROW(server_->add_listener(info, nullptr));
}

TEST_F(web_fixture, close_sessions_ends_open_connections) {
    raw_client client(start_plain());
    client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    client.read_responses(1);
    EXPECT_EQ(server_->session_count(), 1u);
    server_->stop_listeners();
    server_->close_sessions();
    EXPECT_TRUE(client.closed_by_peer());
}

}  // namespace
