// A project's I/O sources loaded from its definitions through the real plug-in libraries of the build.

#include <lumo/kivo/plugin_host/io_extension_loader.hpp>

#include <lumo/kivo/plugin_host/certificate_view.hpp>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <lumo/kivo/io_test/recording_subscriber.hpp>

namespace lumo::kivo {
namespace {

namespace sdk = iosdk::v2;
using namespace std::chrono_literals;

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

class host final : public io_server_host {
public:
    std::string name() const override { return "test"; }
    item_access_right_list get_default_item_access() const override { return item_access_right_list::parse("all:7"); }
    item_access_right_list get_group_rights(std::string_view, std::error_code& error) const override {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
};

std::filesystem::path plugin_dir() {
    const char* dir = std::getenv("KIVO_TEST_BINARY_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(KIVO_TEST_BINARY_DIR);
}

option_cipher test_cipher() { return option_cipher{"0123456789abcdef", "fedcba9876543210", 0x1122334455667788ULL}; }

extension_config::extension_t definition(std::string name, std::string library,
                                         lumo::json options = lumo::json::object(), bool enabled = true) {
    extension_config::extension_t d;
    d.name = std::move(name);
    d.library_path = library;
    d.type = extension_config::extension_t::type_t::io;
    d.enabled = enabled;
    for (auto& [k, v] : options.items()) d.configuration.values.emplace(k, v);
    return d;
}

class loader_test : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<capture_sink>();
        sink_->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("project", sink_);
        logger->set_level(spdlog::level::trace);
        host_ = std::make_shared<host>();
        items_ = std::make_shared<shared_item_config>();
        definitions_ = std::make_shared<shared_extension_config>();
        definitions_->config.extensions.clear();
    }
    void make(bool parallel, std::chrono::milliseconds ready_timeout = 2s) {
        io_server::options opts;
        opts.parallel_extension_connect = parallel;
        server_ = std::make_shared<io_server>(host_, manager_with_logger{logger(), nullptr},
                                              std::make_shared<records::memory_record_sink>(), items_, opts);
        io_extension_loader::settings s;
        s.plugin_directory = plugin_dir();
        s.cipher = std::make_shared<option_cipher>(test_cipher());
        s.ready_timeout = ready_timeout;
        s.mark_config_dirty = [this](unsigned bit) {
            EXPECT_EQ(bit, 8U);
            ++dirty_;
        };
        loader_ = std::make_unique<io_extension_loader>(server_, definitions_, std::move(s));
    }
    void TearDown() override {
        if (server_) {
            server_->stop_worker();
            server_->remove_all_sources();
        }
        loader_.reset();
        server_.reset();
    }
    std::shared_ptr<spdlog::logger> logger() {
        if (!logger_) {
            logger_ = std::make_shared<spdlog::logger>("project", sink_);
            logger_->set_level(spdlog::level::trace);
        }
        return logger_;
    }
    void define(extension_config::extension_t d) { definitions_->config.extensions.push_back(std::move(d)); }
    bool logged(std::string_view line) { return sink_->text().find(line) != std::string::npos; }
    std::string read_text(std::string_view source, std::string_view id) {
        auto s = server_->find_source(source);
        if (!s) return "<no source>";
        const sdk::plc_identifier ident{sdk::plc_identifier::part(id)};
        sdk::read_result result(sdk::utility::data_view<const sdk::plc_identifier>(&ident, 1));
        if (s->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&ident, 1), result)) return "<failed>";
        const auto* text = result.begin()->value.value().get_if<sdk::utility::string>();
        return text ? std::string(text->view()) : "<not text>";
    }
    std::string stored_password(std::string_view name) {
        for (const auto& d : definitions_->config.extensions)
            if (d.name == name) return d.configuration.values.at("password").get<std::string>();
        return "<none>";
    }

    std::shared_ptr<capture_sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<host> host_;
    std::shared_ptr<shared_item_config> items_;
    std::shared_ptr<shared_extension_config> definitions_;
    std::shared_ptr<io_server> server_;
    std::unique_ptr<io_extension_loader> loader_;
    std::atomic<int> dirty_{0};
};

const std::string protected_secret = std::string(1, '\0') + "eC61A5ME";  // "secret" under the test key

TEST_F(loader_test, a_project_load_keeps_the_good_sources_and_logs_each_failure) {
    make(false);
    define(definition("sim", "internal:simulation"));
    define(definition("odd", "internal:nothing"));
    define(definition("off", "kivo_host_test_plugin", lumo::json::object(), false));
    define(definition("failing", "kivo_host_test_plugin", {{"mode", "fail_connect"}}));
    define(definition("refusing", "kivo_host_test_plugin", {{"fail_init", true}}));
    define(definition("good", "kivo_host_test_plugin", {{"password", protected_secret}}));
    define(definition("windows", "C:\\Program Files\\Velmo\\kivo_host_test_plugin.dll"));
    define(definition("background", "kivo_host_test_plugin", {{"mode", "background"}}));
    define(definition("escape", "../bin/kivo_host_test_plugin"));
    define(definition("absolute", "/usr/lib/libc.so.6"));
    define(definition("missing", "no_such_plugin"));
    std::error_code ec;
    loader_->load_all_io_sources(ec);
    EXPECT_FALSE(ec);

    for (const char* running : {"sim", "good", "windows", "background"})
        EXPECT_TRUE(server_->find_source(running)) << running;
    for (const char* left_out : {"odd", "off", "failing", "refusing", "escape", "absolute", "missing"})
        EXPECT_FALSE(server_->find_source(left_out)) << left_out;

    EXPECT_TRUE(logged("Loading I/O source good"));
    EXPECT_FALSE(logged("Loading I/O source off"));
    EXPECT_TRUE(
        logged("Failed to load io source.\n  source_name(): odd\n  error_code(): "
               "lumo:kivo:io_server:7:invalid internal I/O source name"));
    EXPECT_TRUE(logged("Failed to connect io source.\n  source_name(): failing\n  error_code(): "));
    EXPECT_TRUE(logged("Failed to load io source.\n  source_name(): refusing\n  what(): unknown reason"));
    EXPECT_TRUE(logged("Host Test v1.2.3 build 4"));
    EXPECT_TRUE(
        logged("Failed to load io source.\n  source_name(): escape\n  error_code(): "
               "lumo:kivo:io_server:2:invalid parameter"));
    EXPECT_TRUE(
        logged("Failed to load io source.\n  source_name(): absolute\n  error_code(): "
               "lumo:kivo:io_server:2:invalid parameter"));
    EXPECT_TRUE(logged("Failed to load io source.\n  source_name(): missing\n"));
    EXPECT_TRUE(logged("dlerror(): "));
    EXPECT_FALSE(logged("Waiting 10 seconds"));

    // The plug-in was configured with the plain value of its protected option; a source that connects only in
    // the background was started and waited for.
    EXPECT_EQ(read_text("good", "password"), "secret");
    EXPECT_EQ(server_->find_source("background")->connectivity(), sdk::connectivity_state::connected);
    // Every plug-in instance registered its structure type; the simulation stands in with "not supported".
    EXPECT_EQ(loader_->structure_types()->size(), 3U);
    EXPECT_TRUE(loader_->is_simulation_source(server_->find_source("sim")));
    EXPECT_EQ(read_text("sim", "x"), "<failed>");
}

TEST_F(loader_test, parallel_connect_waits_for_readiness_with_a_bound) {
    make(true, 300ms);
    define(definition("good", "kivo_host_test_plugin"));
    define(definition("slow", "kivo_host_test_plugin", {{"mode", "slow"}}));
    std::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    loader_->load_all_io_sources(ec);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(logged("Waiting 10 seconds for I/O sources to become ready..."));
    EXPECT_TRUE(logged("Not all I/O sources became ready in time. Continuing anyway..."));
    ASSERT_TRUE(server_->find_source("slow"));
    EXPECT_EQ(server_->find_source("slow")->connectivity(), sdk::connectivity_state::connecting);

    server_->remove_all_sources();
    definitions_->config.extensions = {definition("later", "kivo_host_test_plugin", {{"mode", "delayed"}})};
    loader_->load_all_io_sources(ec);
    EXPECT_TRUE(logged("I/O sources are ready."));
}

TEST_F(loader_test, a_plugin_source_is_driven_end_to_end_through_the_io_server) {
    make(false);
    define(definition("good", "kivo_host_test_plugin"));
    item_config::item_t item;
    item.alias = "value";
    item.plc_identifier = sdk::plc_identifier("v");
    item.io_source = "good";
    item.interval = 100ms;
    {
        std::lock_guard lock(items_->mutex);
        items_->config.items.insert(item);
    }
    std::error_code ec;
    loader_->load_all_io_sources(ec);
    server_->start_worker();
    auto subscriber = std::make_shared<io_test::recording_subscriber>();
    server_->queue_subscriptions({{"value", subscriber}});
    ASSERT_TRUE(subscriber->wait_for_values(1));
    EXPECT_EQ(*subscriber->last_value()->value().get_if<int>(), 42);
    server_->write_item_value("value", sdk::io_value(5), sdk::guid{}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(loader_test, definition_edits_take_effect_at_once_and_mark_the_file_once) {
    make(false);
    std::error_code ec;
    sdk::config::store options;
    options.set("password", sdk::io_value(std::string_view("secret")));
    loader_->add_extension("line", "kivo_host_test_plugin", options, true, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(stored_password("line"), protected_secret);
    EXPECT_EQ(read_text("line", "password"), "secret");

    loader_->add_extension("line", "other", options, true, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::already_exists));
    sdk::config::store refusing;
    refusing.set("fail_init", sdk::io_value(true));
    loader_->add_extension("refused", "kivo_host_test_plugin", refusing, true, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::failed_to_load));
    EXPECT_EQ(definitions_->config.extensions.size(), 1U);
    EXPECT_EQ(dirty_, 1);

    // Clients see a placeholder; sending it back keeps the stored value, and the running source restarts.
    const auto shown = loader_->find_extension_definition("line", ec);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->configuration.values.at("password"), std::string(protected_option_placeholder));
    EXPECT_EQ(loader_->list_extensions().at(0).configuration.values.at("password"),
              std::string(protected_option_placeholder));
    const auto before = server_->find_source("line");
    sdk::config::store edited;
    edited.set("password", sdk::io_value(protected_option_placeholder));
    edited.set("mode", sdk::io_value(std::string_view("good")));
    loader_->set_extension("line", std::nullopt, edited, std::nullopt, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(dirty_, 2);
    EXPECT_NE(server_->find_source("line"), before);
    EXPECT_EQ(stored_password("line"), protected_secret);
    EXPECT_EQ(read_text("line", "password"), "secret");

    loader_->set_extension("line", std::nullopt, std::nullopt, false, ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(server_->find_source("line"));
    loader_->set_extension("line", std::nullopt, std::nullopt, true, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(server_->find_source("line"));
    EXPECT_EQ(dirty_, 4);

    loader_->set_extension("line", std::string("../elsewhere"), std::nullopt, std::nullopt, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::invalid_parameter));
    loader_->delete_extension("nothing", ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::io_source_not_found));
    loader_->delete_extension("line", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(server_->find_source("line"));
    EXPECT_TRUE(definitions_->config.extensions.empty());
    EXPECT_EQ(dirty_, 5);
}

TEST_F(loader_test, each_plugin_instance_gets_a_certificate_view_under_its_storage_guids) {
    std::vector<std::pair<sdk::guid, sdk::guid>> made;
    make(false);
    io_extension_loader::settings s;
    s.plugin_directory = plugin_dir();
    s.cipher = std::make_shared<option_cipher>(test_cipher());
    s.certificate_view = [&](const sdk::guid& instance, const sdk::guid& plugin, std::shared_ptr<spdlog::logger> log) {
        made.emplace_back(instance, plugin);
        return std::make_unique<io_backend_context_certificate_store>(nullptr, std::move(log), instance, plugin);
    };
    loader_ = std::make_unique<io_extension_loader>(server_, definitions_, std::move(s));
    define(definition("one", "kivo_host_test_plugin"));
    define(definition("two", "kivo_host_test_plugin"));
    std::error_code ec;
    loader_->load_all_io_sources(ec);
    ASSERT_EQ(made.size(), 2U);
    const auto plugin = io_extension_loader::plugin_storage_guid("host-test");
    EXPECT_EQ(made[0].second, plugin);
    EXPECT_EQ(made[1].second, plugin);
    EXPECT_EQ(made[0].first, io_extension_loader::instance_storage_guid(plugin, "one"));
    EXPECT_EQ(made[1].first, io_extension_loader::instance_storage_guid(plugin, "two"));
    auto source = server_->find_source("one");
    ASSERT_TRUE(source);
    const sdk::plc_identifier ident("has_store");
    sdk::read_result result(sdk::utility::data_view<const sdk::plc_identifier>(&ident, 1));
    ASSERT_FALSE(source->read_sync(sdk::utility::data_view<const sdk::plc_identifier>(&ident, 1), result));
    EXPECT_EQ(*result.begin()->value.value().get_if<bool>(), true);
}

TEST_F(loader_test, single_sources_load_from_their_definitions_without_starting) {
    make(false);
    define(definition("good", "kivo_host_test_plugin", {{"password", protected_secret}}));
    std::error_code ec;
    EXPECT_FALSE(loader_->load_extension("nothing", ec));
    EXPECT_EQ(ec, make_error_code(io_server_errc::io_source_not_found));
    auto source = loader_->load_extension("good", ec);
    ASSERT_TRUE(source) << ec.message();
    EXPECT_FALSE(server_->find_source("good"));
    EXPECT_EQ(source->connectivity(), sdk::connectivity_state::disconnected);
    EXPECT_TRUE(loader_->instantiate_defined_extension("good", ec));
    sdk::config::store refusing;
    refusing.set("fail_init", sdk::io_value(true));
    EXPECT_FALSE(loader_->instantiate_configured_extension("x", "kivo_host_test_plugin", refusing, ec));
    EXPECT_FALSE(ec);
    sdk::io_data_type not_object;
    (void)loader_->lookup_structure_type(not_object, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::invalid_type));
}

TEST(loader_guids, plugin_and_instance_storage_guids_are_name_based) {
    const auto plugin = io_extension_loader::plugin_storage_guid("host-test");
    EXPECT_EQ(plugin, io_extension_loader::plugin_storage_guid("host-test"));
    EXPECT_EQ(plugin, sdk::guid::make_named("host-test", 9, sdk::guid{}));
    const auto a = io_extension_loader::instance_storage_guid(plugin, "line1");
    const auto b = io_extension_loader::instance_storage_guid(plugin, "line2");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, sdk::guid::make_named("line1", 5, plugin));
}

}  // namespace
}  // namespace lumo::kivo
