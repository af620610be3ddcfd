#include <lumo/kivo/plugin_host/plugin_library.hpp>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <lumo/kivo/io_errors/io_server_errc.hpp>

namespace lumo::kivo {
namespace {

TEST(plugin_library, names_resolve_inside_the_plugin_directory_only) {
    const std::filesystem::path dir = "/opt/kivo/plugins";
    const struct {
        const char* stored;
        const char* file;  // nullptr: refused
    } cases[] = {
        {"modbus", "/opt/kivo/plugins/libmodbus.so"},
        {"libmodbus.so", "/opt/kivo/plugins/libmodbus.so"},
        {"modbus.dll", "/opt/kivo/plugins/libmodbus.so"},
        {"C:\\Program Files\\Velmo\\io\\modbus.dll", "/opt/kivo/plugins/libmodbus.so"},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", nullptr},
        {"../modbus", nullptr},
        {"..", nullptr},
        {"sub/modbus", nullptr},
        {"..\\..\\modbus.dll", "/opt/kivo/plugins/libmodbus.so"},
        {"io\\..", nullptr},
        {"", nullptr},
        {".hidden", nullptr},
        {"a:b", nullptr},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        const auto file = resolve_plugin_library(dir, c.stored, ec);
        if (c.file == nullptr) {
            EXPECT_EQ(ec, make_error_code(io_server_errc::invalid_parameter)) << c.stored;
            EXPECT_TRUE(file.empty()) << c.stored;
        } else {
            EXPECT_FALSE(ec) << c.stored;
            EXPECT_EQ(file, c.file) << c.stored;
        }
    }
    EXPECT_EQ(library_file_name("C:\\x\\example_io.dll"), "example_io.dll");
    EXPECT_EQ(library_file_name("dir/name"), "name");
    EXPECT_EQ(default_plugin_directory().filename(), "plugins");
}

TEST(plugin_library, a_missing_file_reports_the_loader_error) {
    auto log = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::error_code ec;
    EXPECT_FALSE(load_plugin_library("/nonexistent/libnothing.so", *log, ec));
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace lumo::kivo
