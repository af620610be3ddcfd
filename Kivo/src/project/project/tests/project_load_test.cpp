// Loading a project folder: the configuration files with their defaults and fallbacks, the asset check, and
// the order of the steps as the project's log shows them.

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/tree.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/asset_manifest.hpp>
#include <lumo/test/temp_dir.hpp>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace lumo::kivo {
namespace {

namespace fs = std::filesystem;

using lumo::test::read_file;
using lumo::test::write_file;

const char* const storage_json = R"({"baseId": "{8F0C2A1E-5B7D-4C3A-9E21-6D4F8B0A1C3E}", "layoutVersion": 3})";

// The lines every successful load logs after the configuration files, in order ("T" trace, "D" debug).
const std::vector<std::string> after_configs = {
    "T Verifying asset integrity...",
    "T Initializing HMI secure data storage...",
    "T Updating datasets...",
    "T Initializing Access Manager...",
    "T Initializing Certificate Store...",
    "T Setting up API for project...",
    "T Initializing Userdata Storage...",
    "T Initializing Authentication Manager...",
    "T Loading authentication realms...",
    "D Authentication realms loaded.",
    "T Initializing Structure Store...",
    "T Initializing Item Manager...",
    "T Initializing I/O subsystem...",
    "T Bringing up I/O subsystem...",
    "T Initializing Simulation subsystem...",
    "T Initializing HMI comment subsystem...",
    "T Preparing alarms...",
    "T Initializing Event subsystem...",
    "T Initializing Event Alarm Manager...",
    "T Initializing Trend subsystem...",
    "T Initializing Recorder subsystem...",
    "T Initializing Query Manager...",
    "T Initializing Recipe Manager...",
    "T Setting up access control...",
    "T Starting workers...",
};

const std::vector<std::pair<std::string, std::string>> slots = {
    {"main project", "project"},
    {"access", "access"},
    {"alarm", "alarms"},
    {"i/o extensions", "extensions"},
    {"item", "items"},
    {"recipe", "recipes"},
    {"recorder", "recorders"},
    {"prepared statement", "statements"},
    {"initial_users", "initial_users"},
};

class project_load : public ::testing::Test {
protected:
    project_load() {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%L %v", spdlog::pattern_time_type::local, ""));
        logger_ = std::make_shared<spdlog::logger>("P:TEST", sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~project_load() override {
        project_.reset();
        pool_.join();
    }

    fs::path folder() const { return dir_.path() / "demo"; }

    // Loads the folder; the text of the exception, or empty on success.
    std::string load() {
        Project::settings s;
        s.name = "demo";
        s.id = "TEST";
        s.directory = folder();
        s.update_executor = pool_.get_executor();
        s.cipher = std::make_shared<option_cipher>(cipher_);
        s.commands = &registry_;
        s.plugin_directory = plugin_directory_;
        project_ = Project::create(std::move(s), manager_with_logger{logger_, nullptr},
                                   std::make_shared<records::memory_record_sink>(), nullptr);
        try {
            project_->load(false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // The lines logged at trace, debug and error level, each as "<level letter> <message>".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& l : sink_->last_formatted()) {
            std::string line = l;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            out.push_back(line);
        }
        return out;
    }

    lumo::test::temp_dir dir_;
    command_registry registry_;
    // The default extensions load the user-database realm from the plug-in directory.
    fs::path plugin_directory_ = fs::path(KIVO_TEST_BINARY_DIR) / "plugins";
    const option_cipher cipher_{"0123456789abcdef", "fedcba9876543210", 0x1122334455667788ULL};
    boost::asio::thread_pool pool_{2};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Project> project_;
};

TEST_F(project_load, StorageOnlyFolderGetsEveryDefaultFileAndLogsTheStepsInOrder) {
    write_file(folder() / "storage.json", storage_json);
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());

    std::vector<std::string> expected;
    for (const auto& [name, file] : slots) {
        expected.push_back("T Loading " + name + " configuration...");
        expected.push_back("T Configuration file does not exist. Creating empty one.");
    }
    expected.insert(expected.end(), after_configs.begin(), after_configs.end());
    std::vector<std::string> seen;
    for (const auto& line : lines())
        if (line.starts_with("T ") || line.starts_with("D ") || line.starts_with("E ")) seen.push_back(line);
    // The I/O server and the loader log their own trace lines between the steps; the steps keep their order.
    std::size_t at = 0;
    for (const auto& line : seen)
        if (at < expected.size() && line == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "") << "\n"
                                   << ::testing::PrintToString(seen);

    for (const auto& [name, file] : slots) EXPECT_TRUE(fs::exists(folder() / "config" / (file + ".json"))) << file;
    // The default extensions run the built-in simulation; the default access list opens "kivo.info" to everybody.
    EXPECT_NE(read_file(folder() / "config" / "extensions.json").find("internal:simulation"), std::string::npos);
    EXPECT_NE(read_file(folder() / "config" / "access.json").find("\"defaultsVersion\": 19"), std::string::npos);
    EXPECT_TRUE(project_->io_server()->find_source("Internal"));
    ASSERT_TRUE(project_->api());
    std::error_code error;
    const auto node = project_->api()->tree().resolve(api::command_path("kivo.info").segments(), error);
    ASSERT_TRUE(node) << error.message();
    EXPECT_EQ(node->default_access.value(), api::access_value::allow);
    EXPECT_TRUE(fs::is_directory(folder() / "data-private"));
    // The default realm runs in the project's own manager, over the project's own user data.
    ASSERT_NE(project_->auth_manager(), nullptr);
    EXPECT_TRUE(project_->auth_manager()->find_realm("internal"));
    EXPECT_TRUE(fs::exists(folder() / "data" / "userdata.sqlite"));
}

// The project's clients are trusted from the networks of its access configuration only; none configured, none
// trusted, and the load says so once.
TEST_F(project_load, TrustedNetworksComeFromTheAccessConfiguration) {
    write_file(folder() / "storage.json", storage_json);
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());
    EXPECT_TRUE(project_->trusted_networks().empty());
    const auto log = lines();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "W No trusted networks are configured: no client of this project is trusted."),
              1);
    project_.reset();

    write_file(folder() / "config" / "access.json",
               R"({"version": 0, "api_acl": {"root": {}, "defaultsVersion": 19},
                   "trusted_networks": [{"network": "192.168.1.0", "subnet": 24},
                   {"first": "10.0.0.1", "last": "10.0.0.9"}, {"network": "10.1.0.0", "subnet": 99}]})");
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());
    // A prefix longer than the family allows stands for no address.
    EXPECT_EQ(project_->trusted_networks().size(), 2u);
}

// A realm's protected option is stored obfuscated; the realm gets it plain when the project loads. The test realm
// refuses a password that is still in its stored form.
TEST_F(project_load, RealmsGetTheirProtectedOptionsPlain) {
    const auto plugins = dir_.path() / "plugins";
    fs::create_directories(plugins);
    fs::create_symlink(fs::path(KIVO_TEST_BINARY_DIR) / "test_plugins" / "auth" / "libauth_test_realm.so",
                       plugins / "libtest.so");
    plugin_directory_ = plugins;
    lumo::iosdk::v2::io_value password(std::string_view("s3cret"));
    obfuscate_value(password, cipher_);
    const lumo::json stored = std::string(lumo::iosdk::v2::get_as<lumo::iosdk::v2::utility::string>(password).view());
    write_file(folder() / "storage.json", storage_json);
    write_file(folder() / "config" / "extensions.json",
               R"({"version": 0, "authenticationRealms": [{"name": "staff", "displayName": "Staff",
                   "libraryPath": "test", "configuration": {"password": )" +
                   stored.dump() + R"(}}], "extensions": []})");
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());
    EXPECT_TRUE(project_->auth_manager()->find_realm("staff"));
}

TEST_F(project_load, ARealmThatCannotLoadFailsTheLoad) {
    write_file(folder() / "storage.json", storage_json);
    write_file(folder() / "config" / "extensions.json",
               R"({"version": 0, "authenticationRealms": [{"name": "first", "displayName": "First",
                   "libraryPath": "user_db_realm", "configuration": {}}, {"name": "broken", "displayName": "Broken",
                   "libraryPath": "no_such_realm", "configuration": {}}, {"name": "never", "displayName": "Never",
                   "libraryPath": "user_db_realm", "configuration": {}}], "extensions": []})");
    EXPECT_NE(load(), "");
    const auto log = lines();
    const auto has = [&](const std::string& text) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Loading authentication realm \"first\" ..."));
    EXPECT_TRUE(has("E Failed to initialize authentication realm.\n  name(): broken"));
    EXPECT_FALSE(has("Loading authentication realm \"never\""));
    EXPECT_FALSE(has("Initializing Structure Store..."));
}

TEST_F(project_load, FactoryFileIsReadWhenTheConfigAreaHasNone) {
    write_file(folder() / "storage.json", storage_json);
    write_file(
        folder() / "factory" / "items.json",
        R"({"version": 0, "items": [{"alias": "from_factory", "plcIdentifier": {"node": "x"}, "ioSource": "Internal", "interval": 1000}]})");
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());
    {
        std::lock_guard lock(project_->item_config()->mutex);
        ASSERT_EQ(project_->item_config()->config.items.size(), 1u);
        EXPECT_EQ(project_->item_config()->config.items.begin()->alias, "from_factory");
    }
    // An existing file is not written back.
    EXPECT_FALSE(fs::exists(folder() / "config" / "items.json"));
}

TEST_F(project_load, BadVersionStopsAtItsFileAndLeavesTheLaterFilesUnwritten) {
    write_file(folder() / "storage.json", storage_json);
    write_file(folder() / "config" / "items.json", R"({"version": 1})");
    EXPECT_EQ(load(), "Unable to load project configuration.");
    const auto all = lines();
    const std::vector<std::string> tail = {
        "T Loading item configuration...",
        "E Failed to load item configuration.\n  what(): Invalid configuration version",
        "E Unable to load project configuration file.\n  what(): Invalid configuration version",
    };
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(tail.size()), all.end()), tail)
        << ::testing::PrintToString(all);
    EXPECT_TRUE(fs::exists(folder() / "config" / "extensions.json"));
    EXPECT_FALSE(fs::exists(folder() / "config" / "recipes.json"));
    EXPECT_FALSE(fs::exists(folder() / "data-private"));
}

TEST_F(project_load, ChangedAssetFailsTheIntegrityCheckBeforeAnyStore) {
    write_file(folder() / "storage.json", storage_json);
    write_file(folder() / "assets" / "index.html", "<html></html>");
    write_asset_manifest(project_storage(folder()));
    write_file(folder() / "assets" / "index.html", "<html>changed</html>");
    EXPECT_EQ(load(), make_error_code(project_errc::integrity_checks).message());
    EXPECT_FALSE(fs::exists(folder() / "data-private"));
    EXPECT_FALSE(project_->api());
}

TEST_F(project_load, FolderWithoutMetadataStillLoads) {
    // The folder's layout is the host's business; the project itself needs only its files.
    fs::create_directories(folder());
    ASSERT_EQ(load(), "") << ::testing::PrintToString(lines());
    EXPECT_TRUE(fs::exists(folder() / "config" / "project.json"));
    EXPECT_FALSE(fs::exists(folder() / "storage.json"));
}

TEST_F(project_load, ChangeJustBeforeDestructionReachesTheDisk) {
    write_file(folder() / "storage.json", storage_json);
    ASSERT_EQ(load(), "");
    {
        std::lock_guard lock(project_->item_config()->mutex);
        item_config::item_t item;
        item.alias = "late";
        item.plc_identifier = iosdk::v2::plc_identifier("late");
        item.io_source = "Internal";
        project_->item_config()->config.items.insert(item);
    }
    project_->mark_config_dirty(config_file::items);
    project_->stop();
    project_.reset();
    EXPECT_NE(read_file(folder() / "config" / "items.json").find("\"late\""), std::string::npos);
}

}  // namespace
}  // namespace lumo::kivo
