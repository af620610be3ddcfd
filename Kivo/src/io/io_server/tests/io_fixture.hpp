#pragma once

// A project with an I/O server, one fake plug-in source named "fake" and a log that tests can read.

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <lumo/kivo/io_server/io_server.hpp>
#include <lumo/kivo/io_test/fake_extension.hpp>
#include <lumo/kivo/io_test/recording_subscriber.hpp>

namespace lumo::kivo::io_test {

using namespace std::chrono_literals;

inline sdk::io_data_value good(sdk::io_value v, std::int64_t ticks) {
    return sdk::io_data_value(std::move(v), sdk::io_timestamp(ticks), sdk::io_data_value::value_quality::good);
}

inline item_config::item_t item_def(std::string alias, sdk::plc_identifier id, std::string source = "fake",
                                    std::int64_t interval = 1000) {
    item_config::item_t def;
    def.alias = std::move(alias);
    def.plc_identifier = std::move(id);
    def.io_source = std::move(source);
    def.interval = std::chrono::milliseconds(interval);
    return def;
}

// Keeps every formatted log message; readable while other threads log.
class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// The host of a bare I/O server, standing in for the project.
class test_host final : public io_server_host {
public:
    std::string name() const override { return project_name; }
    item_access_right_list get_default_item_access() const override {
        return item_access_right_list::parse("admin:7, all:7");
    }
    item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const override {
        if (group == "operators") return item_access_right_list::parse("operators:3");
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string project_name = "test";
};

class io_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<capture_sink>();
        sink_->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("project", sink_);
        logger->set_level(spdlog::level::trace);
        log_ = manager_with_logger{logger, nullptr};
        records_ = std::make_shared<records::memory_record_sink>();
        items_ = std::make_shared<shared_item_config>();
        host_ = std::make_shared<test_host>();
        server_ = std::make_shared<io_server>(host_, log_, records_, items_, server_options_);
        extension_ = fake_extension::create(features_, single_thread_);
        source_ = server_->make_source("fake", extension_);
        server_->add_source(source_);
    }
    void TearDown() override {
        server_->stop_worker();
        server_->remove_all_sources();
        source_.reset();
        server_.reset();
        if (extension_) extension_->flush();
    }

    void define(item_config::item_t def) {
        std::lock_guard lock(items_->mutex);
        items_->config.items.insert(std::move(def));
    }
    void connect() {
        extension_->set_connectivity(sdk::connectivity_state::connected);
        extension_->flush();
    }
    std::string log_text() { return sink_->text(); }
    // The worker's pass count is not observable; waiting for an outcome with a bound is.
    template <class F>
    static bool eventually(F&& f, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return f();
    }

    io_server::options server_options_;
    std::uint32_t features_ = all_features;
    bool single_thread_ = false;
    std::shared_ptr<capture_sink> sink_;
    manager_with_logger log_;
    std::shared_ptr<records::memory_record_sink> records_;
    std::shared_ptr<shared_item_config> items_;
    std::shared_ptr<test_host> host_;
    std::shared_ptr<io_server> server_;
    fake_extension::ptr extension_;
    std::shared_ptr<io_source> source_;
};

}  // namespace lumo::kivo::io_test
