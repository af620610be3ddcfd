// The listener manager against a real web server, certificate store and configuration file.

#include "raw_client.hpp"

#include <lumo/kivo/webserver/listener_certificate.hpp>
#include <lumo/kivo/webserver/listener_manager.hpp>
#include <lumo/test/temp_dir.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace lumo::kivo;
namespace cert = lumo::iosdk::v2::cert;
using boost::asio::ip::make_address;

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class manager_fixture : public ::testing::Test {
protected:
    manager_fixture() : pool_(2) {
        logger_ = std::make_shared<spdlog::logger>("listeners", std::make_shared<spdlog::sinks::null_sink_mt>());
        config_.listeners.clear();
        config_.config_file = dir_ / "kivo.json";
        server_ = std::make_unique<webserver>(pool_.get_executor(), logger_, dir_.path());
        store_ = std::make_unique<cert::store>(dir_ / "certs", logger_, nullptr, true);
        manager_ = std::make_unique<listener_manager>(logger_, config_, mutex_, *server_, *store_, records_, nullptr);
    }
    ~manager_fixture() override {
        server_->stop_listeners();
        server_->close_sessions();
        manager_.reset();
        server_.reset();
        pool_.join();
    }

    listener_properties props(const char* address, std::uint16_t port, bool tls = false) {
        listener_properties p;
        p.address = make_address(address);
        p.port = port;
        p.use_tls = tls;
        return p;
    }

    std::vector<std::string> sub_types() {
        std::vector<std::string> out;
        for (const auto& r : records_->records()) out.push_back(r.sub_type);
        return out;
    }

    lumo::test::temp_dir dir_;
    system_config config_;
    std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<records::memory_record_sink> records_ = std::make_shared<records::memory_record_sink>();
    boost::asio::thread_pool pool_;
    std::unique_ptr<webserver> server_;
    std::unique_ptr<cert::store> store_;
    std::unique_ptr<listener_manager> manager_;
};

TEST_F(manager_fixture, ids_duplicates_and_the_saved_file) {
    std::error_code ec;
    EXPECT_EQ(manager_->add(props("127.0.0.1", 1000), nullptr, ec), 1);
    EXPECT_FALSE(ec);
    EXPECT_EQ(manager_->add(props("127.0.0.1", 1000), nullptr, ec), 0);
    EXPECT_EQ(ec, listener_errc::already_exists);
    EXPECT_EQ(ec.category().name(), std::string("lumo:kivo:listener"));
    EXPECT_EQ(ec.message(), "already exists");
    // Same port on another address, and the IPv6 form of the IPv4 address: distinct listeners.
    EXPECT_EQ(manager_->add(props("127.0.0.2", 1000), nullptr, ec), 2);
    EXPECT_EQ(manager_->add(props("::ffff:127.0.0.1", 1000), nullptr, ec), 3);
    config_.listeners[2].id = 7;
    EXPECT_EQ(manager_->add(props("127.0.0.1", 1001), nullptr, ec), 8);
    manager_->remove(8, nullptr, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(manager_->add(props("127.0.0.1", 1002), nullptr, ec), 8);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "kivo.json"));

    const auto records = records_->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().type, "kivo");
    EXPECT_EQ(records.front().sub_type, "listenerAdd");
    EXPECT_EQ(records.front().data["created_object"]["address"], "127.0.0.1");
    EXPECT_EQ(records.front().data["created_object"]["tls"]["certificate_path"], nullptr);
    EXPECT_EQ(records.front().data["version"], 0);

    // Unknown ids.
    const auto info = manager_->get(99, ec);
    EXPECT_EQ(ec, listener_errc::not_found);
    EXPECT_TRUE(info.enabled);
    EXPECT_FALSE(info.optional);
    for (auto op : {+[](listener_manager&m, std::error_code&e) { m.remove(99, nullptr, e); },
                    +[](listener_manager&m, std::error_code&e) { m.activate(99, nullptr, e); },
                    +[](listener_manager&m, std::error_code&e) { m.deactivate(99, nullptr, e); },
                    +[](listener_manager&m, std::error_code&e) { m.modify(99, {}, nullptr, e); }}) {
        op(*manager_, ec);
        EXPECT_EQ(ec, listener_errc::not_found);
    }
}

TEST_F(manager_fixture, running_listeners_cannot_change_and_modify_clears_or_sets_values) {
    std::error_code ec;
    const auto port = free_port();
    const auto id = manager_->add(props("127.0.0.1", port), nullptr, ec);
    manager_->activate(id, nullptr, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(manager_->get(id, ec).active);
    lumo::test::raw_client client(port);
    client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(client.read_responses(1).find("404"), std::string::npos);

    manager_->activate(id, nullptr, ec);
    EXPECT_EQ(ec, listener_errc::in_use);
    manager_->modify(id, {}, nullptr, ec);
    EXPECT_EQ(ec, listener_errc::in_use);
    manager_->remove(id, nullptr, ec);
    EXPECT_EQ(ec, listener_errc::in_use);
    manager_->deactivate(id, nullptr, ec);
    EXPECT_FALSE(ec);
    manager_->deactivate(id, nullptr, ec);
    EXPECT_EQ(ec, listener_errc::not_active);

    listener_changes change;
    change.tls_certificate_path = std::optional<std::string>("c.pem");
    manager_->modify(id, change, nullptr, ec);
    EXPECT_EQ(manager_->get(id, ec).tls_certificate_path, std::filesystem::path("c.pem"));
    manager_->modify(id, {}, nullptr, ec);
    EXPECT_EQ(manager_->get(id, ec).tls_certificate_path, std::filesystem::path("c.pem"));
    change.tls_certificate_path = std::optional<std::string>();
    manager_->modify(id, change, nullptr, ec);
    EXPECT_EQ(manager_->get(id, ec).tls_certificate_path, std::nullopt);
    // Moving onto another configured listener's address and port is refused like an add.
    const auto other = manager_->add(props("127.0.0.1", 1), nullptr, ec);
    listener_changes clash;
    clash.port = port;
    manager_->modify(other, clash, nullptr, ec);
    EXPECT_EQ(ec, listener_errc::already_exists);

    EXPECT_EQ(sub_types(),
              (std::vector<std::string>{"listenerAdd", "listenerActivate", "listenerDeactivate", "listenerModify",
                                        "listenerModify", "listenerModify", "listenerAdd"}));
    const auto modified = records_->records()[3].data;
    EXPECT_EQ(modified["old_object"]["tls"]["certificate_path"], nullptr);
    EXPECT_EQ(modified["new_object"]["tls"]["certificate_path"], "c.pem");
}

TEST_F(manager_fixture, a_tls_listener_without_files_gets_one_generated_certificate_that_is_reused) {
    std::error_code ec;
    const auto port = free_port();
    const auto id = manager_->add(props("127.0.0.1", port, true), nullptr, ec);
    manager_->activate(id, nullptr, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto slot = listener_slot_name(make_address("127.0.0.1"), port);
    const auto ids = store_->find_by_slot(listener_certificate_slot_id(), slot);
    ASSERT_EQ(ids.size(), 1u);
    const auto certificate = store_->get_certificate(ids[0]);
    EXPECT_TRUE(certificate.trusted);
    ASSERT_TRUE(certificate.private_key_id);
    const std::string p = std::to_string(port);
    EXPECT_EQ(run("curl -sk --max-time 10 https://127.0.0.1:" + p + "/nope"), "404");
    // The activation record names the files the store supplied.
    const auto activate = records_->records().back();
    EXPECT_EQ(activate.sub_type, "listenerActivate");
    EXPECT_EQ(activate.data["tls_certificate_path"], certificate.path.string());

    manager_->deactivate(id, nullptr, ec);
    manager_->activate(id, nullptr, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(store_->find_by_slot(listener_certificate_slot_id(), slot), ids);

    // The certificate itself.
    const std::string text = run("openssl x509 -noout -text -in '" + certificate.path.string() + "'");
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: C = de, CN = velmo"), std::string::npos);
    EXPECT_NE(text.find("Subject: C = de, CN = velmo"), std::string::npos);
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("URI:localhost"), std::string::npos);
    X509* x = certificate.certificate.get();
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(static_cast<long long>(days) * 86400 + seconds, 315569520);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_GE(BN_num_bits(serial), 64);
    BN_free(serial);
}

TEST_F(manager_fixture, configured_files_win_and_a_failed_start_is_an_error_code_without_audit) {
    std::error_code ec;
    auto p = props("127.0.0.1", free_port(), true);
    p.tls_certificate_path = dir_ / "missing.pem";
    const auto id = manager_->add(p, nullptr, ec);
    records_->clear();
    manager_->activate(id, nullptr, ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(records_->records().empty());
    EXPECT_TRUE(store_->find_by_slot(listener_certificate_slot_id(), listener_slot_name(p.address, p.port)).empty());
}

TEST_F(manager_fixture, a_failed_save_reports_its_error_but_keeps_the_change) {
    config_.config_file = dir_ / "no-such-dir" / "kivo.json";
    std::error_code ec;
    EXPECT_EQ(manager_->add(props("127.0.0.1", 5), nullptr, ec), 1);
    EXPECT_TRUE(ec);
    EXPECT_EQ(manager_->list().size(), 1u);
    EXPECT_EQ(sub_types(), std::vector<std::string>{"listenerAdd"});
}

}  // namespace
