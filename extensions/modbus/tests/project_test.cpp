// The Modbus plug-in as a project meets it: named in the project's "extensions.json", loaded by the server from
// its plug-in directory, connected to the real pymodbus peer, and delivering the value of an item of
// "items.json" to a subscriber of the project.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_test/recording_subscriber.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/test/temp_dir.hpp>

#include "support/peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;

using lumo::test::write_file;
TEST(ModbusProject, ExtensionOfTheProjectFilesServesItsItems) {
    if (!lumo::modbus::test::pymodbus_available()) GTEST_SKIP() << "python3-pymodbus is not installed";
    lumo::test::temp_dir dir;
    lumo::modbus::test::pymodbus_peer peer{dir / "reads.log"};
    const fs::path folder = dir / "plant";
    write_file(folder / "storage.json", R"({"baseId": "{8F0C2A1E-5B7D-4C3A-9E21-6D4F8B0A1C3E}", "layoutVersion": 3})");
    write_file(folder / "config" / "extensions.json",
               R"({"version": 0, "extensions": [{"name": "plc", "libraryPath": "modbus_tcp_plugin", "type": "io",
              "configuration": {"gateway.address": "127.0.0.1", "gateway.port": )" +
                   std::to_string(peer.port()) + R"(}}]})");
    // Holding register 42 of the peer holds 42.
    write_file(folder / "config" / "items.json",
               R"({"version": 0, "items": [{"alias": "level", "plcIdentifier": {"node": 400042, "namespace": 1},
              "ioSource": "plc", "interval": 100}]})");

    boost::asio::thread_pool pool{2};
    command_registry registry;
    Project::settings s;
    s.name = "plant";
    s.id = "PLNT";
    s.directory = folder;
    s.update_executor = pool.get_executor();
    s.cipher = std::make_shared<option_cipher>();
    s.commands = &registry;
    s.plugin_directory = fs::path(KIVO_TEST_BINARY_DIR) / "plugins";
    auto logger = std::make_shared<spdlog::logger>("P:PLNT", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto project = Project::create(std::move(s), manager_with_logger{logger, nullptr},
                                   std::make_shared<records::memory_record_sink>(), nullptr);
    ASSERT_NO_THROW(project->load(false));
    ASSERT_TRUE(project->io_server()->find_source("plc"));

    auto subscriber = std::make_shared<io_test::recording_subscriber>();
    {
        auto subscription = project->subscribe_item("level", subscriber);
        ASSERT_TRUE(subscriber->wait_for_values(1));
        const auto value = subscriber->last_value();
        ASSERT_TRUE(value);
        EXPECT_EQ(v2::get_as<std::int64_t>(value->value()), 42);
    }
    project->stop();
    project.reset();
    pool.join();
}

}  // namespace
