#include <lumo/kivo/plugin_host/io_backend_context.hpp>

#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "test_support.hpp"

namespace lumo::kivo {
namespace {

namespace sdk = iosdk::v2;

using plugin_host_test::capture_sink;
using plugin_host_test::make_capture_sink;
using plugin_host_test::make_trace_logger;

class backend_context_test : public ::testing::Test {
protected:
    std::unique_ptr<io_backend_context> make(std::string library, std::string instance, bool in_project = true) {
        auto paths = std::make_shared<backend_paths>();
        paths->configuration_directory = "/etc/velmo";
        paths->resource_directory = "/usr/share/velmo";
        paths->projects_directory = "/var/lib/Velmo/projects";
        if (in_project) paths->project_data_directory = "/var/lib/Velmo/projects/p1/data";
        return std::make_unique<io_backend_context>(std::move(library), std::move(instance),
                                                    std::make_unique<structure_type_scope>(registry_), paths, logger_);
    }
    static std::string str(const sdk::utility::string& s) { return std::string(s.view()); }

    std::shared_ptr<structure_type_registry> registry_ = std::make_shared<structure_type_registry>();
    std::shared_ptr<capture_sink> sink_ = make_capture_sink("%l %v");
    std::shared_ptr<spdlog::logger> logger_ = make_trace_logger("IO:x", sink_);
};

TEST_F(backend_context_test, version_and_directories) {
    auto ctx = make("example_io.dll", "line/1");
    EXPECT_EQ(ctx->backend_version().value() >> 32, (std::uint64_t{2} << 16) | 21);
    EXPECT_EQ(ctx->backend_version().value() & 0xFFFFFFFF, 0U);
    EXPECT_EQ(str(ctx->backend_data_directory()), "/etc/velmo");
    EXPECT_EQ(str(ctx->shared_extension_directory()), "/etc/velmo/io-shared/example_io.dll");
    EXPECT_EQ(str(ctx->private_extension_directory()), "/var/lib/Velmo/projects/p1/data/io-extensions/line_1");
    EXPECT_EQ(str(ctx->project_directory()), "/var/lib/Velmo/projects");
    EXPECT_EQ(str(ctx->resource_directory()), "/usr/share/velmo");
    EXPECT_EQ(ctx->certificate_store(), nullptr);
    EXPECT_EQ(ctx->instance_storage_guid(), sdk::guid::invalid());

    auto outside = make("lib", "inst", false);
    EXPECT_EQ(str(outside->project_directory()), "");
    EXPECT_EQ(str(outside->private_extension_directory()), "/etc/velmo/io-private/inst");
    EXPECT_EQ(str(make("lib", "")->private_extension_directory()), "");
    // Names of dots only can never name the data area or its parent.
    EXPECT_EQ(str(make("lib", "..")->private_extension_directory()),
              "/var/lib/Velmo/projects/p1/data/io-extensions/__");
    EXPECT_EQ(str(make("..", ".")->shared_extension_directory()), "/etc/velmo/io-shared/__");
    EXPECT_EQ(sanitize_file_name("a\\b:c*d?e\"f<g>h|i"), "a_b_c_d_e_f_g_h_i");
}

TEST_F(backend_context_test, log_records_map_severities) {
    auto ctx = make("lib", "inst");
    ctx->push_log_record(static_cast<sdk::log_severity_level>(4), "four");
    ctx->push_log_record(static_cast<sdk::log_severity_level>(9), "nine");
    ctx->push_log_record(static_cast<sdk::log_severity_level>(6), "six");
    const auto text = sink_->text();
    EXPECT_NE(text.find("warning four"), std::string::npos);
    EXPECT_NE(text.find("info nine"), std::string::npos);
    EXPECT_NE(text.find("critical six"), std::string::npos);
}

TEST_F(backend_context_test, structure_types_are_per_instance_and_seen_project_wide) {
    auto a = make("lib", "a");
    auto b = make("lib", "b");
    const sdk::plc_identifier id("point");
    sdk::io_error error;
    const auto ta = a->register_structure_type(id, sdk::io_structure_type(sdk::utility::string("p")), error);
    ASSERT_EQ(error.code(), 0);
    EXPECT_EQ(ta.type, sdk::io_data_type::object);
    EXPECT_LT(ta.extended_type, std::uint64_t{1} << 53);
    const auto again = a->register_structure_type(id, sdk::io_structure_type(), error);
    EXPECT_EQ(error.code(), 0x7FFFFFFF);
    EXPECT_EQ(again, sdk::io_data_type{});
    const auto tb = b->register_structure_type(id, sdk::io_structure_type(), error);
    ASSERT_EQ(error.code(), 0);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(registry_->size(), 2U);

    EXPECT_EQ(b->lookup_data_type(id, error), tb);
    (void)b->lookup_structure_type(ta, error);  // any instance's type can be looked up
    EXPECT_EQ(error.code(), 0);
    b->unregister_structure_type(ta, error);  // but removed only by its own instance
    EXPECT_EQ(error.code(), 0x7FFFFFFF);
    sdk::io_data_type not_object;
    not_object.type = sdk::io_data_type::i32;
    a->unregister_structure_type(not_object, error);
    EXPECT_EQ(error.code(), 0x7FFFFFFF);

    a->clear_structure_types();
    (void)b->lookup_structure_type(ta, error);
    EXPECT_EQ(error.code(), 0x7FFFFFFF);
    b.reset();
    EXPECT_EQ(registry_->size(), 0U);
}

TEST_F(backend_context_test, concurrent_registrations_from_plugin_threads) {
    auto ctx = make("lib", "inst");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                sdk::io_error error;
                const sdk::plc_identifier id(static_cast<std::uint64_t>(t * 100 + i));
                const auto type = ctx->register_structure_type(id, sdk::io_structure_type(), error);
                (void)ctx->lookup_structure_type(type, error);
                if (i % 2 == 0) ctx->unregister_structure_type(type, error);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(registry_->size(), 100U);
    ctx.reset();
    EXPECT_EQ(registry_->size(), 0U);
}

}  // namespace
}  // namespace lumo::kivo
