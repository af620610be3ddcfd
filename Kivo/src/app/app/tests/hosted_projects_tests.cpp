// Hosting projects: names, ids, loading and unloading with their announcements and audit records, and the
// autostart list.

#include "../src/project_command_host.hpp"

#include <lumo/kivo/app/command_line.hpp>
#include <lumo/kivo/app/hosted_projects.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/test/temp_dir.hpp>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/thread_pool.hpp>

#include <string>
#include <vector>

namespace lumo::kivo {
namespace {

namespace fs = std::filesystem;

using lumo::test::write_file;
const char* const storage_json = R"({"baseId": "{8F0C2A1E-5B7D-4C3A-9E21-6D4F8B0A1C3E}", "layoutVersion": 3})";

class null_receiver final : public client_message_receiver {
public:
    void on_message(const char*, std::size_t, const std::shared_ptr<client_context>&) override {}
};

std::vector<std::string> drain(client_context& client) {
    std::vector<std::string> frames;
    std::string frame;
    while (client.get_connection().pop(frame)) {
        frames.push_back(frame);
        client.get_connection().write_done();
    }
    return frames;
}

class project_hosting : public ::testing::Test {
protected:
    project_hosting() {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%L %v", spdlog::pattern_time_type::local, ""));
        auto logger = std::make_shared<spdlog::logger>("system", sink_);
        logger->set_level(spdlog::level::trace);
        hosted_projects::environment env;
        env.logger = logger;
        env.audit = audit_;
        env.projects_directory = [this] { return dir_.path(); };
        env.clients = [this] { return clients_; };
        env.project_settings = [this] {
            Project::settings s;
            s.update_executor = pool_.get_executor();
            s.cipher = std::make_shared<option_cipher>();
            return s;
        };
        host_ = std::make_unique<hosted_projects>(std::move(env));
    }
    ~project_hosting() override {
        host_->unload_all_projects();
        pool_.join();
    }

    fs::path make_project(const std::string& name) {
        write_file(dir_.path() / name / "storage.json", storage_json);
        return dir_.path() / name;
    }
    std::string log_text() const {
        std::string text;
        for (const auto& line : sink_->last_formatted()) text += line;
        return text;
    }
    std::vector<records::log_record> audit(const std::string& sub_type) const {
        std::vector<records::log_record> out;
        for (auto& r : audit_->records())
            if (r.sub_type == sub_type) out.push_back(r);
        return out;
    }

    lumo::test::temp_dir dir_;
    boost::asio::thread_pool pool_{2};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<records::memory_record_sink> audit_ = std::make_shared<records::memory_record_sink>();
    std::vector<std::shared_ptr<client_context>> clients_;
    std::unique_ptr<hosted_projects> host_;
};

TEST_F(project_hosting, InvalidNamesAreRefusedBeforeAnythingHappens) {
    const std::vector<std::string> invalid_names = {
        "", ".", "..", ".hidden", "a/b", "a\\b", "a:b", "a<b", "a>b", std::string("a\x01"), std::string("a\0b", 3)};
    for (const std::string& name : invalid_names) {
        EXPECT_EQ(host_->load_project(name, dir_.path() / "x", false), make_error_code(project_errc::invalid_name))
            << name;
        EXPECT_TRUE(host_->reserve_project_name(name)) << "left reserved: " << name;
        host_->release_project_name(name);
    }
    EXPECT_EQ(host_->load_project_by_name("../demo"), make_error_code(project_errc::invalid_name));
    EXPECT_TRUE(audit_->records().empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(project_hosting, ABusyNameIsInUseUntilReleased) {
    const auto folder = make_project("demo");
    ASSERT_TRUE(host_->reserve_project_name("demo"));
    EXPECT_FALSE(host_->reserve_project_name("demo"));
    EXPECT_EQ(host_->load_project("demo", folder, false), make_error_code(project_errc::in_use));
    EXPECT_FALSE(host_->find_project("demo"));
    EXPECT_FALSE(host_->unload_project("demo"));  // a reservation is not a loaded project
    host_->release_project_name("demo");
    ASSERT_EQ(host_->load_project("demo", folder, false), std::error_code());
    EXPECT_EQ(host_->load_project("demo", folder, false), make_error_code(project_errc::in_use));
    host_->release_project_name("demo");  // leaves a loaded project alone
    EXPECT_TRUE(host_->find_project("demo"));
    EXPECT_EQ(host_->loaded_project_names(), std::vector<std::string>{"demo"});
}

TEST_F(project_hosting, FailedLoadLeavesNothingRegistered) {
    const auto folder = make_project("broken");
    write_file(folder / "config" / "items.json", R"({"version": 1})");
    EXPECT_EQ(host_->load_project("broken", folder, false), make_error_code(project_errc::exception));
    EXPECT_FALSE(host_->find_project("broken"));
    EXPECT_TRUE(host_->loaded_project_names().empty());
    EXPECT_TRUE(host_->reserve_project_name("broken"));
    host_->release_project_name("broken");
    const auto failed = audit("loadFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].type, "project");
    EXPECT_EQ(failed[0].data["projectName"], "broken");
    EXPECT_EQ(failed[0].data["unlocalizedErrorMessage"], "Unable to load project configuration.");
    EXPECT_TRUE(audit("loadSuccess").empty());
    EXPECT_NE(log_text().find("I Project 'broken' failed to load.\n  what(): Unable to load project configuration."),
              std::string::npos)
        << log_text();

    // An unknown layout fails the same way; a name without a folder is "not found" and creates nothing.
    write_file(dir_.path() / "odd" / "something.txt", "x");
    EXPECT_EQ(host_->load_project_by_name("odd"), make_error_code(project_errc::exception));
    EXPECT_EQ(host_->load_project_by_name("missing"), make_error_code(project_errc::not_found));
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
    // An existing empty folder gets the current layout.
    fs::create_directories(dir_.path() / "empty");
    EXPECT_EQ(host_->load_project_by_name("empty"), std::error_code());
    EXPECT_TRUE(fs::exists(dir_.path() / "empty" / "storage.json"));
}

TEST_F(project_hosting, LoadAndUnloadAnnounceRecordAndCloseBoundClients) {
    const auto folder = make_project("demo");
    auto receiver = std::make_shared<null_receiver>();
    auto server_client = std::make_shared<client_context>(receiver);
    clients_.push_back(server_client);
    ASSERT_EQ(host_->load_project("demo", folder, false), std::error_code());
    const auto project = host_->find_project("demo");
    ASSERT_TRUE(project);
    EXPECT_EQ(project->id().size(), 4u);
    EXPECT_TRUE(host_->project_id_in_use(project->id()));
    const auto project_sink = std::static_pointer_cast<records::memory_record_sink>(project->records());
    // The project's own lifecycle records (its I/O sources write theirs to the same sink).
    const auto project_records = [&] {
        std::vector<records::log_record> found;
        for (auto& r : project_sink->records())
            if (r.type == "project") found.push_back(std::move(r));
        return found;
    };
    auto bound_client = std::make_shared<client_context>(receiver, std::static_pointer_cast<client_project>(project));
    clients_.push_back(bound_client);

    EXPECT_EQ(
        drain(*server_client),
        std::vector<std::string>{
            R"({"cmd":"kivo.event","data":{"detail":{"project_name":"demo"},"source":"internal","type":"project_load"}})"});
    const auto loaded = audit("loadSuccess");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].data["projectName"], "demo");
    EXPECT_EQ(loaded[0].data["path"], folder.string());
    ASSERT_EQ(project_records().size(), 1u);
    EXPECT_EQ(project_records()[0].sub_type, "loaded");

    const std::string id = project->id();
    const auto weak = std::weak_ptr<Project>(project);
    {
        auto held = project;  // a holder besides the host: the unload warns and still completes
        (void)held;
    }
    EXPECT_TRUE(host_->unload_project("demo"));
    EXPECT_FALSE(host_->unload_project("demo"));
    EXPECT_FALSE(bound_client->get_connection().connected());
    EXPECT_TRUE(drain(*bound_client).empty());
    EXPECT_EQ(
        drain(*server_client),
        std::vector<std::string>{
            R"({"cmd":"kivo.event","data":{"detail":{"project_name":"demo"},"source":"internal","type":"project_unload"}})"});
    ASSERT_EQ(project_records().size(), 2u);
    EXPECT_EQ(project_records()[1].sub_type, "unloaded");
    EXPECT_EQ(project_records()[1].data["projectName"], "demo");
    EXPECT_FALSE(host_->project_id_in_use(id));
    EXPECT_FALSE(host_->find_project("demo"));
    const auto text = log_text();
    EXPECT_NE(text.find("I Unloading project 'demo'"), std::string::npos);
    EXPECT_NE(text.find("I Project 'demo' has been unloaded."), std::string::npos);
    // The test still held a reference when the host dropped its own.
    EXPECT_NE(text.find("W The project reference counter is 2 while it should be 1."), std::string::npos) << text;
    EXPECT_EQ(host_->load_project("demo", folder, false), std::error_code());
}

TEST_F(project_hosting, AutostartOrderIsStableAndAFailingEntryDoesNotStopTheRest) {
    system_config config;
    auto entry = [](std::string name, std::optional<fs::path> path = {}) {
        system_config::autostart_entry_t e;
        e.name = std::move(name);
        e.path = std::move(path);
        return e;
    };
    config.autostart_projects = {entry("b"), entry("a", "/first"), entry("ab"), entry("a", "/second"), entry("b")};
    const auto list = hosted_projects::collect_autostart_entries(config);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[0].path, fs::path("/first"));
    EXPECT_EQ(list[1].name, "ab");
    EXPECT_EQ(list[2].name, "b");
    config.autostart_enabled = false;
    EXPECT_TRUE(hosted_projects::collect_autostart_entries(config).empty());

    make_project("good");
    EXPECT_EQ(host_->load_autostart_projects({entry("missing"), entry("good")}), 1u);
    EXPECT_TRUE(host_->find_project("good"));
    EXPECT_NE(log_text().find("E Failed to load project 'missing'\n  error_code(): lumo:kivo:project:1:"),
              std::string::npos)
        << log_text();
    EXPECT_LT(log_text().find("I Loading autostart project: missing"),
              log_text().find("I Loading autostart project: good"));
}

// The project commands' view of the host: an unload that keeps the name reserved, and the autostart list of the
// configuration file changed without the entries of this run's command line.
TEST_F(project_hosting, CommandHostReservesUnloadedNamesAndKeepsCommandLineEntriesOutOfTheFile) {
    make_project("demo");
    system_config config;
    system_config::autostart_entry_t stored_entry;
    stored_entry.name = "stored";
    config.autostart_projects = {stored_entry};
    const fs::path file = dir_.path() / "kivo.json";
    write_default_system_config(config, file);
    system_config::autostart_entry_t cli_entry;
    cli_entry.name = "from-command-line";
    config.autostart_projects.push_back(cli_entry);
    std::mutex config_mutex;

    project_command_host::environment env;
    env.projects = host_.get();
    env.projects_directory = [this] { return dir_.path(); };
    env.config = &config;
    env.config_mutex = &config_mutex;
    env.version = "1.2.3 (branch/commit)";
    env.audit = audit_;
    project_command_host commands(std::move(env));

    // Unload and reserve: no load of the name starts until it is released.
    ASSERT_EQ(commands.load_project("demo"), std::error_code());
    EXPECT_TRUE(commands.is_project_loaded("demo"));
    ASSERT_EQ(commands.unload_and_reserve("demo"), std::error_code());
    EXPECT_FALSE(commands.is_project_loaded("demo"));
    EXPECT_EQ(commands.load_project("demo"), make_error_code(project_errc::in_use));
    EXPECT_EQ(commands.unload_and_reserve("demo"), make_error_code(project_errc::in_use));
    commands.release_project_name("demo");
    ASSERT_EQ(commands.load_project("demo"), std::error_code());
    EXPECT_EQ(commands.unload_and_reserve("demo"), std::error_code());
    commands.release_project_name("demo");
    EXPECT_EQ(commands.unload_and_reserve("never-loaded"), std::error_code());
    commands.release_project_name("never-loaded");

    // The autostart list is the file's; a change reaches the file and the running list keeps this run's entry.
    auto names = [](const std::vector<autostart_entry_t>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    };
    EXPECT_EQ(names(commands.autostart_entries()), std::vector<std::string>{"stored"});
    ASSERT_EQ(commands.change_autostart([](std::vector<autostart_entry_t>& entries) {
        autostart_entry_t added;
        added.name = "added";
        entries.push_back(added);
        return std::error_code();
    }),
              std::error_code());
    system_config reread;
    read_system_config_file(reread, file);
    EXPECT_EQ(names(reread.autostart_projects), (std::vector<std::string>{"stored", "added"}));
    EXPECT_EQ(names(config.autostart_projects), (std::vector<std::string>{"stored", "added", "from-command-line"}));
    // A refused change leaves file and running list alone.
    EXPECT_EQ(commands.change_autostart([](std::vector<autostart_entry_t>& entries) {
        entries.clear();
        return make_error_code(project_errc::not_found);
    }),
              make_error_code(project_errc::not_found));
    read_system_config_file(reread, file);
    EXPECT_EQ(reread.autostart_projects.size(), 2u);
    EXPECT_EQ(commands.server_version(), "1.2.3 (branch/commit)");
}

}  // namespace
}  // namespace lumo::kivo
