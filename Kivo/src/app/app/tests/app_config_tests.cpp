#include "test_support.hpp"

#include <lumo/kivo/app/command_line.hpp>
#include <lumo/kivo/app/kivo_app.hpp>
#include <lumo/kivo/build_version.hpp>
#include <lumo/sqlite3pp/sqlite3pp.hpp>
#include <lumo/utils/serialization/context.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace lumo::kivo;
using kivo_test::read_file;
using kivo_test::temp_dir;
using kivo_test::write_file;

namespace {

// Runs the test in `dir` with the machine-wide and user folders redirected below it.
class scoped_environment {
public:
    explicit scoped_environment(const fs::path& dir) : old_cwd_(fs::current_path()) {
        save("KIVO_PROGRAM_DATA_DIR", (dir / "machine").string());
        save("XDG_CONFIG_HOME", (dir / "user").string());
        fs::create_directories(dir / "cwd");
        fs::current_path(dir / "cwd");
    }
    ~scoped_environment() {
        fs::current_path(old_cwd_);
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    fs::path old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool parse(system_config& config, std::vector<std::string> args) {
    args.insert(args.begin(), "kivo");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    start_context context;
    command_line_options options(config, context);
    return options.parse(static_cast<int>(argv.size()), argv.data());
}

system_config defaults() {
    system_config c;
    fill_system_config_defaults(c);
    return c;
}

// ---------------------------------------------------------------------------------------------------

TEST(Severity, NamesAndLevels) {
    const std::pair<const char*, int> rows[] = {
        {"trace", 0},    {"debug", 1}, {"dbg", 1},          {"info", 2},    {"information", 2},
        {"warning", 3},  {"warn", 3},  {"notification", 3}, {"notice", 3},  {"error", 4},
        {"critical", 5}, {"crit", 5},  {"fatal", 5},        {"highest", 0}, {"lowest", 5},
    };
    for (const auto& [name, level] : rows) EXPECT_EQ(lumo::log::parse_severity(name), level) << name;
    for (const char* bad : {"Info", "INFO", "", "info ", "off"})
        EXPECT_THROW(lumo::log::parse_severity(bad), lumo::serialization::deserialization_error) << bad;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "conf.json";
        write_file(file_, R"({"version": 2, "autostartProjects": [{"name": "a"}], "upnpDiscovery": true})");
    }
    temp_dir dir_;
    fs::path file_;
};

TEST_F(CommandLine, OverridesApplyOverTheFile) {
    struct row {
        std::vector<std::string> args;
        std::function<void(const system_config&)> check;
    };
    const row rows[] = {
        {{"--autostart-project", "b", "--autostart-project", "a"},
         [](const system_config& c) {
             ASSERT_EQ(c.autostart_projects.size(), 3u);
             EXPECT_EQ(c.autostart_projects[0].name, "a");
             EXPECT_EQ(c.autostart_projects[1].name, "b");
             EXPECT_EQ(c.autostart_projects[2].name, "a");
             EXPECT_FALSE(c.autostart_projects[1].path);
             EXPECT_TRUE(c.autostart_enabled);
         }},
        {{"--no-autostart-project", "--disable-upnp", "--reset-admin-password"},
         [](const system_config& c) {
             EXPECT_FALSE(c.autostart_enabled);
             EXPECT_FALSE(c.upnp_discovery);
             EXPECT_TRUE(c.reset_admin_password);
         }},
        {{"--loglevel-std", "lowest", "--loglevel-file", "highest", "--logfile", "/x/y.log"},
         [](const system_config& c) {
             EXPECT_EQ(c.log.std_severity, spdlog::level::critical);
             EXPECT_EQ(c.log.file_severity, spdlog::level::trace);
             EXPECT_EQ(c.log.file_path, fs::path("/x/y.log"));
         }},
        {{"--no-logfile", "--vacuum-on-start", "--io-server-no-parallel-connect"},
         [](const system_config& c) {
             EXPECT_FALSE(c.log.file_path);
             EXPECT_TRUE(c.project_settings.vacuum_databases);
             EXPECT_FALSE(c.project_settings.parallel_extension_connect);
         }},
        {{"--vacuum-on-start=false", "--thread-pool-concurrency", "1", "--i-know-what-i-am-doing"},
         [](const system_config& c) {
             EXPECT_FALSE(c.project_settings.vacuum_databases);
             EXPECT_EQ(c.thread_pool_concurrency, 1u);
             EXPECT_FALSE(c.limit_thread_pool);
         }},
        {{"--update", "p1", "--update", "p2", "--project-directory", "/srv/projects", "--keep-console=false"},
         [](const system_config& c) {
             EXPECT_EQ(c.update_projects, (std::vector<std::string>{"p1", "p2"}));
             EXPECT_FALSE(c.zentra_features);
             EXPECT_EQ(c.paths.project_directory, fs::path("/srv/projects"));
         }},
        {{"--zentra"},
         [](const system_config& c) {
             // The default listener is 0.0.0.0:10123 already: it is switched to plain HTTP, nothing appended.
             EXPECT_TRUE(c.zentra_features);
             ASSERT_EQ(c.listeners.size(), 1u);
             EXPECT_TRUE(c.listeners[0].enabled);
             EXPECT_FALSE(c.listeners[0].tls.enabled);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.front());
        system_config config = defaults();
        auto args = r.args;
        args.insert(args.begin(), file_.string());  // the positional configuration source
        ASSERT_TRUE(parse(config, args));
        EXPECT_EQ(config.config_file, file_);
        r.check(config);
    }
}

TEST_F(CommandLine, ZentraAppendsItsListenerWhenMissing) {
    write_file(file_, R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 10123}]})");
    system_config config = defaults();
    ASSERT_TRUE(parse(config, {"--config-database", file_.string(), "--zentra"}));
    ASSERT_EQ(config.listeners.size(), 2u);
    EXPECT_EQ(config.listeners[1].id, 1);
    EXPECT_EQ(config.listeners[1].address.to_string(), "0.0.0.0");
    EXPECT_EQ(config.listeners[1].port, 10123);
    EXPECT_FALSE(config.listeners[1].tls.enabled);
}

TEST_F(CommandLine, Errors) {
    namespace po = boost::program_options;
    struct row {
        std::vector<std::string> args;
        const char* message;  // nullptr: a parser error
    };
    const row rows[] = {
        {{"--autostart-project", "a", "--no-autostart-project"},
         "The arguments autostart-project and no-autostart-project may not be used together"},
        {{"--logfile", "x", "--no-logfile"}, "The arguments logfile and no-logfile may not be used together"},
        {{"--loglevel-std", "Info"}, ""},
        {{"--thread-pool-concurrency", "many"}, nullptr},
        // A sign or a value beyond 32 bits must not wrap into a huge pool size.
        {{"--thread-pool-concurrency=-1"}, nullptr},
        {{"--thread-pool-concurrency", "4294967296"}, nullptr},
        {{"--thread-pool-concurrency", "3x"}, nullptr},
        {{"--thread-pool-concurrency="}, nullptr},
        {{"--logfile", "a", "--logfile", "b"}, nullptr},
        {{"--config-database", "x", "second"}, nullptr},
        {{"--no-such-option"}, nullptr},
        {{"--project-directory"}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.front());
        system_config config = defaults();
        auto args = r.args;
        args.insert(args.begin(), file_.string());
        if (!r.message) {
            EXPECT_THROW(parse(config, args), po::error);
        } else {
            try {
                parse(config, args);
                ADD_FAILURE() << "no error";
            } catch (const po::error& e) {
                ADD_FAILURE() << "parser error " << e.what();
            } catch (const std::exception& e) {
                if (*r.message) {
                    EXPECT_STREQ(e.what(), r.message);
                }
            }
        }
    }
}

TEST_F(CommandLine, HelpAndVersionEndThePassBeforeAnyFileIsRead) {
    system_config config = defaults();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse(config, {"--help", "--config-database", "/nonexistent/kivo.json"}));
    const std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_EQ(usage.rfind("Usage: kivo [options] [path_to_config_db]\n\nGeneral:\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("Overrides:"), std::string::npos);
    for (const char* hidden : {"daemon", "zentra", "i-know-what-i-am-doing", "io-server-no-parallel-connect"})
        EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
    EXPECT_TRUE(config.config_file.empty());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse(config, {"-v"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Velmo Server V2.21.0 release/2.21.0/9dc64d5a (" KIVO_BUILD_DESCRIPTION ")\n");
}

TEST_F(CommandLine, ArgumentCountZeroRunsWithoutArguments) {
    scoped_environment env(dir_.path());
    system_config config = defaults();
    start_context context;
    command_line_options options(config, context);
    EXPECT_TRUE(options.parse(0, nullptr));
    EXPECT_EQ(config.config_file, dir_ / "machine" / "Velmo" / "kivo.json");
}

// ---------------------------------------------------------------------------------------------------

TEST(ConfigSource, SelectionOrder) {
    temp_dir dir;
    scoped_environment env(dir.path());
    const fs::path cwd = dir / "cwd", machine = dir / "machine" / "Velmo", user = dir / "user" / "Velmo";
    fs::create_directories(machine);
    fs::create_directories(user);
    const std::string doc = R"({"version": 2})";

    auto chosen = [] {
        system_config config = defaults();
        EXPECT_TRUE(parse(config, {}));
        return config.config_file;
    };

    // Nothing anywhere: the defaults are written to the machine-wide folder.
    EXPECT_EQ(chosen(), machine / "kivo.json");
    EXPECT_EQ(read_file(machine / "kivo.json"), system_config_text(defaults()));
    fs::remove(machine / "kivo.json");

    write_file(user / "kivo.json", doc);
    EXPECT_EQ(chosen(), user / "kivo.json");
    write_file(machine / "kivo.json", doc);
    EXPECT_EQ(chosen(), machine / "kivo.json");
    fs::create_directory(cwd / "kivo.json");  // a directory of that name is passed over
    EXPECT_EQ(chosen(), machine / "kivo.json");
    fs::remove(cwd / "kivo.json");
    write_file(cwd / "kivo.json", doc);
    EXPECT_EQ(chosen(), cwd / "kivo.json");
}

TEST(ConfigSource, DefaultsNotWrittenWhereTheFolderIsMissing) {
    temp_dir dir;
    scoped_environment env(dir.path());
    system_config config = defaults();
    ASSERT_TRUE(parse(config, {}));
    EXPECT_EQ(config.config_file, dir / "machine" / "Velmo" / "kivo.json");
    EXPECT_FALSE(fs::exists(config.config_file));
}

TEST(ConfigSource, ExplicitSource) {
    temp_dir dir;
    write_file(dir / "plain.json", R"({"version": 2, "threadPoolConcurrency": 7})");
    write_file(dir / "broken.json", "{not json");
    system_config config = defaults();
    ASSERT_TRUE(parse(config, {"--config-database", (dir / "plain.json").string()}));
    EXPECT_EQ(config.thread_pool_concurrency, 7u);
    config = defaults();
    EXPECT_THROW(parse(config, {(dir / "broken.json").string()}), lumo::json::parse_error);
    config = defaults();
    EXPECT_THROW(parse(config, {(dir / "missing.json").string()}), std::system_error);
    // An older SQLite configuration database is recognised and refused, not misread as JSON.
    write_file(dir / "old.sqlite", "");
    {
        std::error_code ec;
        auto db = lumo::sqlite3pp::database::open_read_write(dir / "old.sqlite", ec);
        ASSERT_FALSE(ec);
        db.execute("CREATE TABLE settings (k, v)");
    }
    config = defaults();
    try {
        parse(config, {(dir / "old.sqlite").string()});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("older configuration databases"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------------
// The application object.

struct app_fixture {
    temp_dir dir;
    system_config config = defaults();
    app_fixture() {
        fs::create_directories(dir / "data");
        adopt_config_file(config, dir / "data" / "kivo.json");
    }
    std::unique_ptr<kivo_app> make() { return std::make_unique<kivo_app>(config, start_context{}); }
};

std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_file(entry.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++n;
    }
    return n;
}

TEST(Application, PoolSizeFromConfigurationAndHardware) {
    struct row {
        unsigned hw;
        std::optional<std::uint32_t> configured;
        bool limit;
        std::uint32_t expected;
    };
    const row rows[] = {{8, std::nullopt, true, 4}, {1, std::nullopt, true, 2}, {16, 0u, true, 16}, {8, 1u, true, 2},
                        {8, 1u, false, 1},          {8, 64u, true, 8},          {3, 64u, false, 64}};
    const auto saved = kivo_app::hardware_concurrency;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hw);
        kivo_app::hardware_concurrency = [hw = r.hw] { return hw; };
        app_fixture f;
        f.config.thread_pool_concurrency = r.configured;
        f.config.limit_thread_pool = r.limit;
        auto app = f.make();
        EXPECT_EQ(app->thread_pool_size(), r.expected);
        EXPECT_EQ(threads_named("pool worker"), r.expected);  // every pool thread got its name once
    }
    kivo_app::hardware_concurrency = saved;
    EXPECT_EQ(threads_named("pool worker"), 0u);
}

TEST(Application, PathsAndHttpSettings) {
    app_fixture f;
    f.config.paths.project_directory = "%configpath%/projects";
    auto app = f.make();
    EXPECT_EQ(app->paths().config_directory, f.dir / "data");
    EXPECT_EQ(app->paths().resources_directory.filename(), "resources");
    EXPECT_EQ(app->paths().hmidef_database, app->resources_directory() / "hmidef.sqlite");
    EXPECT_EQ(app->projects_directory(), f.dir / "data" / "projects");
    EXPECT_EQ(app->workspaces_directory(), f.dir / "data" / "projects" / ".workspace");
    EXPECT_EQ(app->audit_key_path(), f.dir / "data" / "audit.key");
    EXPECT_TRUE(app->audit_encryption_key().empty());
    EXPECT_EQ(app->make_logger("listeners", false).logger->name(), "listeners");
    EXPECT_EQ(app->make_logger("autostart", true).logger->name(), "system>autostart");

    // No settings beside the configuration: the installation's template is read...
    const fs::path template_file = app->resources_directory() / "httpd.json";
    EXPECT_EQ(app->http_config_path(), template_file);
    EXPECT_EQ(app->content_policy().content_type_for_extension("html"), "text/html; charset=utf-8");
    // ...but saving goes to the configuration directory, atomically, and the template stays as it was.
    const std::string before = read_file(template_file);
    app->save_http_config();
    EXPECT_EQ(app->http_config_path(), f.dir / "data" / "httpd.json");
    EXPECT_TRUE(fs::exists(f.dir / "data" / "httpd.json"));
    EXPECT_FALSE(fs::exists(f.dir / "data" / "httpd.json.tmp"));
    EXPECT_EQ(read_file(template_file), before);
}

TEST(Application, BrokenHttpSettingsEndTheConstruction) {
    app_fixture f;
    write_file(f.dir / "data" / "httpd.json", R"({"clientCache": {"default": -1}})");
    EXPECT_THROW(f.make(), lumo::serialization::exception_with_context);
}

TEST(Application, MissingMimeTypesBesideTheHttpSettingsIsRestored) {
    app_fixture f;
    write_file(f.dir / "data" / "httpd.json", "{}");
    auto app = f.make();  // used to fail: the settings name "mime.types", which was gone
    EXPECT_TRUE(fs::exists(f.dir / "data" / "mime.types"));
    EXPECT_EQ(app->content_policy().content_type_for_extension("html"), "text/html; charset=utf-8");
}

TEST(Application, ConcurrentRequestsGiveOneShutdown) {
    app_fixture f;
    auto app = f.make();
    auto sink = std::make_shared<kivo_test::capture_sink>();
    app->app_logger()->sinks().push_back(sink);
    app->app_logger()->set_level(spdlog::level::trace);
    constexpr int callers = 8;
    std::latch go(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            if (i % 2)
                app->request_restart();
            else
                app->request_shutdown();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink->count("Kivo shutdown initiated..."), 1u);
    EXPECT_TRUE(app->shutdown_requested());
    EXPECT_TRUE(app->restart_requested());
    app->main_loop();  // the context was stopped before the loop: it returns at once
}

TEST(Application, RunConsoleKeysAndRestart) {
    app_fixture f;
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    {
        auto app = f.make();
        auto sink = std::make_shared<kivo_test::capture_sink>();
        app->app_logger()->sinks().push_back(sink);
        app->app_logger()->set_level(spdlog::level::trace);
        app->main_context().set_keyboard_fd(keys[0]);
        ASSERT_EQ(::write(keys[1], "XVvx", 4), 4);  // upper case does nothing; 'v' shows the status; 'x' stops
        EXPECT_EQ(app->run(), 0);
        EXPECT_EQ(sink->count("Current clients: 0"), 2u);  // at the start and for 'v'
        EXPECT_EQ(sink->count("Kivo shutdown initiated..."), 1u);
        EXPECT_EQ(sink->lines().back(), "Shutdown completed.");
        EXPECT_EQ(read_file(f.dir / "data" / "audit.key").size(), 32u);
        EXPECT_TRUE(fs::is_directory(app->projects_directory()));
    }
    {
        auto app = f.make();
        app->main_context().set_keyboard_fd(keys[0]);
        boost::asio::post(app->main_context().executor(), [&] { app->request_restart(); });
        EXPECT_EQ(app->run(), 2);
    }
    ::close(keys[0]);
    ::close(keys[1]);
}

TEST(Application, FailedStartUpStepEndsTheRunWithOne) {
    app_fixture f;
    auto app = f.make();
    auto sink = std::make_shared<kivo_test::capture_sink>();
    app->app_logger()->sinks().push_back(sink);
    app->app_logger()->set_level(spdlog::level::trace);
    fs::create_directory(f.dir / "data" / "audit-signing.pem");
    EXPECT_EQ(app->run(), 1);
    EXPECT_EQ(sink->count("Exception while bringing up audit log\n  what(): Unable to read audit signing key"), 1u);
    EXPECT_EQ(sink->count("Shutdown completed."), 0u);
}

TEST(Application, UpdateModeEndsAfterTheProjects) {
    app_fixture f;
    f.config.update_projects = {"one", "two"};
    auto app = f.make();
    auto sink = std::make_shared<kivo_test::capture_sink>();
    app->app_logger()->sinks().push_back(sink);
    app->app_logger()->set_level(spdlog::level::trace);
    EXPECT_EQ(app->run(), 1);
    EXPECT_EQ(sink->count("Updating 2 and exiting afterwards..."), 1u);
    EXPECT_EQ(sink->count("Updating project one..."), 1u);
    EXPECT_EQ(sink->count("Updating project two..."), 1u);
    EXPECT_EQ(sink->count("Done updating.\n  0 projects updated successfully.\n  2 projects failed to update"), 1u);
    EXPECT_FALSE(fs::exists(f.dir / "data" / "audit.key"));  // no later step ran
}

TEST(ParentDirectory, Table) {
    const std::pair<const char*, const char*> rows[] = {
        {"/a/b/kivo.json", "/a/b"},    {"/a//b//", "/a"}, {"/kivo.json", "/"}, {"kivo.json", ""},
        {"C:\\x\\kivo.json", "C:\\x"}, {"", ""},          {"//x", "//"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(parent_directory(in).string(), out) << in;
}

}  // namespace
