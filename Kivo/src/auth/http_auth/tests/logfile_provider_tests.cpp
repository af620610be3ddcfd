// The log file download at "/.system/server.log" over a real web server on loopback, with callers checked by a
// real authentication manager and the test realm plug-in.

#include <lumo/kivo/http_auth/logfile_provider.hpp>
#include <lumo/kivo/http_providers/root_provider.hpp>
#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/utils/encoding/base64.hpp>

#include "../../authentication/tests/test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace whttp = lumo::web::server::http;
using namespace lumo::kivo;

const std::string log_text = "first line\nsecond line\n";

struct answer {
    bhttp::response<bhttp::string_body> response;
    std::uint16_t client_port = 0;
};

class logfile_download : public ::testing::Test {
protected:
    logfile_download() : pool_(4) {
        std::error_code ec;
        manager_->load_realm("r", "auth_test_realm", std::nullopt, std::nullopt, auth_test::realm_config(1), 0, false,
                             ec);
        EXPECT_FALSE(ec);
        std::ofstream(f_.dir.path() / "server.log", std::ios::binary) << log_text;
        log_file_ = f_.dir.path() / "server.log";

        auto logger = auth_test::quiet_logger();
        root_ = std::make_shared<kivo_http_root_provider>(
            f_.dir.path() / "webui", whttp::content_policy{}, logger, [this, logger] {
                std::lock_guard lock(mutex_);
                logfile_provider::environment env{http_auth_scope::for_manager(*manager_), log_file_,
                                                  [this] {
                                                      std::lock_guard lock(mutex_);
                                                      return proxies_;
                                                  },
                                                  audit_, logger};
                return std::make_shared<logfile_provider>("server.log", std::move(env));
            });
        server_ = std::make_unique<webserver>(pool_.get_executor(), logger, f_.dir.path());
        server_->set_root(root_);
        listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        server_->add_listener(info, nullptr);
        port_ = server_->listener_endpoints().back().port();
    }
    ~logfile_download() override {
        server_->stop_listeners();
        server_->close_sessions();
        server_.reset();
        pool_.join();
    }

    answer ask(bhttp::verb method, std::vector<std::pair<std::string, std::string>> fields = {}) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        bhttp::request<bhttp::empty_body> request(method, "/.system/server.log", 11);
        request.set(bhttp::field::host, "x");
        for (const auto& [k, v] : fields) request.insert(k, v);
        bhttp::write(socket, request);
        boost::beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        if (method == bhttp::verb::head) parser.skip(true);
        bhttp::read(socket, buffer, parser);
        return {parser.release(), socket.local_endpoint().port()};
    }

    auth_test::manager_fixture f_;
    std::unique_ptr<authentication_manager> manager_ = f_.make();
    std::shared_ptr<records::memory_record_sink> audit_ = std::make_shared<records::memory_record_sink>();
    std::mutex mutex_;
    std::optional<fs::path> log_file_;
    std::vector<boost::asio::ip::address> proxies_;
    boost::asio::thread_pool pool_;
    std::shared_ptr<kivo_http_root_provider> root_;
    std::unique_ptr<webserver> server_;
    std::uint16_t port_ = 0;
};

const std::string alice = "Basic " + lumo::utils::base64_encode("alice:secret");

TEST_F(logfile_download, callers_answers_and_audit_records_follow_the_table) {
    struct row {
        bhttp::verb method;
        std::vector<std::pair<std::string, std::string>> fields;
        unsigned status;
        std::string body;  // compared for GET only
        bool audited;
    };
    const std::vector<row> rows{
        {bhttp::verb::get, {}, 401, "", false},
        {bhttp::verb::get, {{"Authorization", "Basic " + lumo::utils::base64_encode("alice:wrong")}}, 401, "", false},
        {bhttp::verb::options, {}, 204, "", false},
        {bhttp::verb::get, {{"Authorization", alice}, {"Accept-Encoding", "gzip, deflate"}}, 200, log_text, true},
        {bhttp::verb::get, {{"Authorization", alice}, {"Range", "bytes=0-4"}}, 206, "first", true},
        {bhttp::verb::head, {{"Authorization", alice}}, 200, "", true},
        {bhttp::verb::head, {{"Authorization", alice}, {"Range", "bytes=0-4"}}, 405, "", true},
        {bhttp::verb::delete_, {{"Authorization", alice}}, 405, "", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(bhttp::to_string(r.method)) + " " + std::to_string(r.status));
        audit_->clear();
        const auto [response, client_port] = ask(r.method, r.fields);
        EXPECT_EQ(response.result_int(), r.status);
        // Every answer on the path, status-only ones too, lets a page of another origin read it.
        EXPECT_EQ(response[bhttp::field::access_control_allow_origin], "*");
        EXPECT_EQ(response[bhttp::field::access_control_allow_headers], "authorization");
        if (r.status == 200) {
            EXPECT_EQ(response[bhttp::field::content_type], "application/octet-stream");
            EXPECT_EQ(response[bhttp::field::cache_control], "public, max-age=0");
            EXPECT_EQ(response.count(bhttp::field::content_encoding), 0u);
            EXPECT_EQ(response[bhttp::field::content_length], std::to_string(log_text.size()));
        }
        if (r.method == bhttp::verb::get && r.status < 300) {
            EXPECT_EQ(response.body(), r.body);
        }
        const auto records = audit_->records();
        ASSERT_EQ(records.size(), r.audited ? 1u : 0u);
        if (r.audited) {
            EXPECT_EQ(records[0].type, "kivo");
            EXPECT_EQ(records[0].sub_type, "logDownload");
            EXPECT_EQ(records[0].user, "alice");
            EXPECT_EQ(records[0].endpoint, "127.0.0.1:" + std::to_string(client_port));
            EXPECT_FALSE(records[0].trusted);
            EXPECT_TRUE(records[0].data.is_null());
        }
    }
}

TEST_F(logfile_download, forwarded_clients_count_only_behind_configured_proxies) {
    const std::vector<std::pair<std::string, std::string>> fields{{"Authorization", alice},
                                                                  {"X-Forwarded-For", "203.0.113.9"}};
    // A loopback peer is no proxy on its own: the record names the peer.
    auto untrusted = ask(bhttp::verb::get, fields);
    ASSERT_EQ(untrusted.response.result_int(), 200u);
    {
        std::lock_guard lock(mutex_);
        proxies_ = {boost::asio::ip::make_address("127.0.0.1")};
    }
    auto trusted = ask(bhttp::verb::get, fields);
    ASSERT_EQ(trusted.response.result_int(), 200u);
    const auto records = audit_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].endpoint, "127.0.0.1:" + std::to_string(untrusted.client_port));
    EXPECT_EQ(records[1].endpoint, "203.0.113.9:" + std::to_string(trusted.client_port));
}

TEST_F(logfile_download, a_new_provider_serves_the_new_log_setting) {
    {
        std::lock_guard lock(mutex_);
        log_file_.reset();
    }
    // The provider in place keeps the path it was built with.
    EXPECT_EQ(ask(bhttp::verb::get, {{"Authorization", alice}}).response.result_int(), 200u);
    root_->add_provider();
    EXPECT_EQ(ask(bhttp::verb::get, {{"Authorization", alice}}).response.result_int(), 404u);
    EXPECT_EQ(ask(bhttp::verb::get).response.result_int(), 401u);
    EXPECT_EQ(audit_->records().size(), 1u);  // neither 404 nor 401 without a file is audited

    std::ofstream(f_.dir.path() / "other.log", std::ios::binary) << "other";
    {
        std::lock_guard lock(mutex_);
        log_file_ = f_.dir.path() / "other.log";
    }
    root_->add_provider();
    EXPECT_EQ(ask(bhttp::verb::get, {{"Authorization", alice}}).response.body(), "other");
    fs::remove(f_.dir.path() / "other.log");
    auto missing = ask(bhttp::verb::get, {{"Authorization", alice}});
    EXPECT_EQ(missing.response.result_int(), 404u);
    EXPECT_EQ(audit_->records().size(), 3u);  // a missing file is audited once the caller is known
}

}  // namespace
