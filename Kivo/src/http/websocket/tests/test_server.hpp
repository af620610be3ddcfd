#pragma once

// A web server on a loopback port with the WebSocket upgrader, driven by the python peers of
// websocket_peer.py. Server clients get every JSON text echoed; the project "demo" (trusting 127.0.0.0/8,
// data-store capacity "normal") echoes with "project":"demo" added. Non-JSON text makes the receiver throw the
// parser's error, as the API manager does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/records/records.hpp>
#include <lumo/kivo/webserver/webserver.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/kivo/websocket/websocket_upgrader.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace websocket_test {

using lumo::kivo::client_context;
using lumo::kivo::client_message_receiver;
using lumo::kivo::client_project;

struct echo_receiver final : client_message_receiver {
    std::string project;
    void on_message(const char* text, std::size_t size, const std::shared_ptr<client_context>& client) override {
        auto parsed = lumo::json::parse(text, text + size);
        if (!project.empty()) parsed["project"] = project;
        client->get_connection().send(parsed.dump());
    }
};

struct test_project final : client_project {
    std::shared_ptr<client_message_receiver> receiver;
    std::vector<lumo::utils::address_range> networks;
    std::shared_ptr<client_message_receiver> message_receiver() const override { return receiver; }
    std::vector<lumo::utils::address_range> trusted_networks() const override { return networks; }
    std::string data_store_capacity_state() const override { return "normal"; }
};

class test_server {
public:
    explicit test_server(std::optional<lumo::utils::rate_limiter_config> message_limit = std::nullopt,
                         lumo::kivo::websocket_session_options options = {})
        : pool_(4) {
        auto logger = std::make_shared<spdlog::logger>("websocket", std::make_shared<spdlog::sinks::null_sink_mt>());
        project_->receiver = std::make_shared<echo_receiver>();
        static_cast<echo_receiver&>(*project_->receiver).project = "demo";
        project_->networks.push_back(
            {boost::asio::ip::make_address("127.0.0.0"), boost::asio::ip::make_address("127.255.255.255")});

        auto environment = std::make_shared<lumo::kivo::client_environment>();
        environment->audit_records = records_;
        environment->logger = logger;
        environment->message_limit = message_limit;
        environment->reverse_proxies = [] {
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
        };
        environment->remove_client = [this](const client_context* client) {
            std::vector<std::shared_ptr<client_context>> removed;  // destroyed after the lock
            std::lock_guard lock(mutex_);
            for (auto& c : live_)
                if (c.get() == client) removed.push_back(std::move(c));
            std::erase(live_, nullptr);
        };
        upgrader_ = std::make_shared<lumo::kivo::websocket_upgrader>(
            std::make_shared<echo_receiver>(), logger,
            [this](const std::shared_ptr<client_context>& client) {
                std::lock_guard lock(mutex_);
                live_.push_back(client);
                admitted_.push_back(client);
            },
            [this](std::string_view name) -> std::shared_ptr<client_project> {
                return name == "demo" ? project_ : nullptr;
            },
            std::move(environment), options);
        server_ = std::make_unique<lumo::kivo::webserver>(pool_.get_executor(), logger, dir_.path());
        server_->set_upgrade_handlers(upgrader_, upgrader_);
        lumo::kivo::listener_info info;
        info.address = boost::asio::ip::make_address("127.0.0.1");
        server_->add_listener(info, nullptr);
        port_ = server_->listener_endpoints().back().port();
    }

    ~test_server() {
        server_->stop_listeners();
        upgrader_->close_sessions();
        server_->close_sessions();
        {
            std::vector<std::shared_ptr<client_context>> live;
            {
                std::lock_guard lock(mutex_);
                live.swap(live_);
            }
            for (const auto& client : live) client->get_connection().close();
        }
        admitted_.clear();
        server_.reset();
        pool_.join();
    }

    // Runs one scenario of the peer; its exit status and output.
    std::pair<int, std::string> run_peer(const std::string& scenario) const {
        const auto script = std::filesystem::path(KIVO_TEST_SOURCE_DIR) / "tests" / "websocket_peer.py";
        const std::string command =
            "/usr/bin/python3 '" + script.string() + "' " + std::to_string(port_) + " " + scenario + " 2>&1";
        std::string output;
        int status = -1;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
            status = ::pclose(pipe);
        }
        return {status, output};
    }

    std::vector<std::shared_ptr<client_context>> admitted() const {
        std::lock_guard lock(mutex_);
        return admitted_;
    }
    std::size_t live_count() const {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

    // The "disconnect" records so far, after waiting (bounded) until there are at least `count`.
    std::size_t disconnect_records(std::size_t count) const {
        std::size_t found = 0;
        for (int i = 0; i < 500; ++i) {
            found = 0;
            for (const auto& r : records_->records()) {
                EXPECT_EQ(r.type, "user");
                if (r.sub_type == "disconnect") ++found;
            }
            if (found >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

private:
    lumo::test::temp_dir dir_;
    boost::asio::thread_pool pool_;
    std::shared_ptr<lumo::kivo::records::memory_record_sink> records_ =
        std::make_shared<lumo::kivo::records::memory_record_sink>();
    std::shared_ptr<test_project> project_ = std::make_shared<test_project>();
    std::shared_ptr<lumo::kivo::websocket_upgrader> upgrader_;
    std::unique_ptr<lumo::kivo::webserver> server_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<client_context>> live_;
    std::vector<std::shared_ptr<client_context>> admitted_;
};

}  // namespace websocket_test
