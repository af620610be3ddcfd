#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/kivo/project_errors/project_command_errors.hpp>
#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/test/temp_dir.hpp>

#include <config_failure.hpp>

namespace {

namespace fs = std::filesystem;
using lumo::kivo::system_config;
using lumo::kivo::testing::expect_failure;
using lumo::kivo::testing::failure_context;
using lumo::serialization::error_frame;
using lumo::serialization::error_reason;
using lumo::serialization::exception_with_context;

using lumo::test::read_file;
using lumo::test::temp_dir;

std::string golden_default() { return read_file(fs::path(KIVO_TEST_SOURCE_DIR) / "tests/data/default_kivo.json"); }

system_config read_text(const std::string& text) {
    system_config config;
    lumo::kivo::read_system_config(lumo::json::parse(text), config);
    return config;
}

TEST(system_config_file, default_document_is_golden) {
    const auto golden = golden_default();
    ASSERT_FALSE(golden.empty());
    system_config defaults;
    lumo::kivo::fill_system_config_defaults(defaults);
    EXPECT_EQ(lumo::kivo::system_config_text(defaults), golden);

    // Saved, loaded and saved again: the same bytes, and the same record apart from the adopted path.
    temp_dir dir;
    const auto file = dir.path() / "kivo.json";
    lumo::kivo::save_system_config(defaults, file);
    EXPECT_EQ(read_file(file), golden);
    EXPECT_FALSE(fs::exists(dir.path() / "kivo.json.tmp"));

    system_config loaded;
    loaded.upnp_discovery = true;
    loaded.limit_thread_pool = false;
    lumo::kivo::load_system_config_file(file, loaded);
    EXPECT_EQ(loaded.config_file, file);
    loaded.config_file.clear();
    EXPECT_EQ(loaded, defaults);
    EXPECT_EQ(lumo::kivo::system_config_text(loaded), golden);

    // A file holding only the version is the defaults as well.
    EXPECT_EQ(read_text(R"({"version": 2})"), defaults);
}

TEST(system_config_file, versions) {
    EXPECT_THROW(read_text(R"({"version": 2.0})"), exception_with_context);
    for (const char* text : {R"({"version": 3})"}) {
        SCOPED_TRACE(text);
        try {
            read_text(text);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid configuration version");
        }
    }

    // Older versions are read and converted (their conversions have tests of their own).
    EXPECT_FALSE(read_text(R"({"version": 1})").legacy_user_database);
    EXPECT_EQ(read_text(R"({"version": 0})").legacy_user_database, "%configpath%/user.sqlite");
    EXPECT_THROW(read_text(R"({"version": 3})"), std::runtime_error);
}

TEST(system_config_file, error_reports) {
    struct row {
        const char* body;  // members beside "version": 2
        error_reason reason;
        std::string_view expected, given, path;
    };
    const row rows[] = {
        {R"("listeners": {})", error_reason::invalid_type, "array", "object", "listeners"},
        {R"("listeners": [1])", error_reason::invalid_type, "object", "number", "listeners[0]"},
        {R"("listeners": [{"id": 1, "address": "::1", "port": 1}, {"id": 2, "address": "127.0.0.1", "port": 2},
                          {"id": 3, "address": "::", "port": 65536}])",
         error_reason::value_out_of_range, "", "number", "listeners[2].port"},
        {R"("listeners": [{"id": 1, "address": "::", "port": -1}])", error_reason::invalid_type, "unsigned integer",
         "number", "listeners[0].port"},
        {R"("listeners": [{"id": 1, "address": "localhost", "port": 1}])", error_reason::invalid_type, "", "string",
         "listeners[0].address"},
        {R"("listeners": [{"id": 1.5, "address": "::", "port": 1}])", error_reason::invalid_type, "integer", "number",
         "listeners[0].id"},
        {R"("listeners": [{"address": "::", "port": 1}])", error_reason::missing_struct_member, "", "",
         "listeners[0].id"},
        {R"("listeners": [{"id": 1, "address": "::", "port": 1, "enabled": 1}])", error_reason::invalid_type, "boolean",
         "number", "listeners[0].enabled"},
        {R"("listeners": [{"id": 1, "address": "::", "port": 1, "tls": {}}])", error_reason::missing_struct_member, "",
         "", "listeners[0].tls.enabled"},
        {R"("listeners": [{"id": 1, "address": "::", "port": 1, "tls": {"enabled": true, "certificatePath": 5}}])",
         error_reason::invalid_type, "string", "number", "listeners[0].tls.certificate_path"},
        {R"("authenticationRealms": [{"name": "a", "displayName": "A", "libraryPath": "x", "configuration": {}},
                                     {"name": "b", "displayName": "B", "libraryPath": "y", "configuration": []}])",
         error_reason::invalid_type, "", "array", "authentication_realms[1].configuration"},
        {R"("authenticationRealms": [{"name": "a", "displayName": "A", "libraryPath": "x"}])",
         error_reason::missing_struct_member, "", "", "authentication_realms[0].configuration"},
        {R"("authenticationRealms": [{"name": "a", "displayName": "A", "libraryPath": "x", "configuration": {},
                                      "priority": 2.5}])",
         error_reason::invalid_type, "integer", "number", "authentication_realms[0].priority"},
        {R"("autostartProjects": [{"path": "/p"}])", error_reason::missing_struct_member, "", "",
         "autostart_projects[0].name"},
        {R"("autostartProjects": [{"name": "a", "path": 5}])", error_reason::invalid_type, "string", "number",
         "autostart_projects[0].path"},
        {R"("runas": [])", error_reason::invalid_type, "object", "array", "runas"},
        {R"("runas": {"user": 4294967296})", error_reason::invalid_type, "", "number", "runas.user"},
        {R"("log": {"stdSeverity": "Info"})", error_reason::invalid_value, "", "string", "log.std_severity"},
        {R"("log": {"fileRotateSize": -1})", error_reason::invalid_type, "unsigned integer", "number",
         "log.file_rotate_size"},
        {R"("paths": {"systemDatabase": 5})", error_reason::invalid_type, "string", "number", "paths.system_database"},
        {R"("projectSettings": {"vacuumDatabases": "yes"})", error_reason::invalid_type, "boolean", "string",
         "project_settings.vacuum_databases"},
        {R"("threadPoolConcurrency": 4294967296)", error_reason::value_out_of_range, "", "number",
         "thread_pool_concurrency"},
        {R"("threadPoolConcurrency": -1)", error_reason::invalid_type, "unsigned integer", "number",
         "thread_pool_concurrency"},
        {R"("upnpDiscovery": "true")", error_reason::invalid_type, "boolean", "string", "upnp_discovery"},
        {R"("clientSessionRefreshTimeout": 60.5)", error_reason::invalid_type, "integer", "number",
         "client_session_refresh_timeout"},
        {R"("rateLimits": [])", error_reason::invalid_type, "object", "array", "rate_limits"},
        {R"("rateLimits": {"ws": {"maxRate": 100}})", error_reason::missing_struct_member, "", "",
         "rate_limits.ws.interval"},
        {R"("rateLimits": {"httpRequests": {"maxRate": 1.5, "interval": 1}})", error_reason::invalid_type,
         "unsigned integer", "number", "rate_limits.http_requests.max_rate"},
        // Windows that are empty, negative or whose end cannot be computed are refused.
        {R"("rateLimits": {"ws": {"maxRate": 1, "interval": 0}})", error_reason::invalid_value,
         "an interval of 1 to 4611686018427 milliseconds", "object", "rate_limits.ws"},
        {R"("rateLimits": {"listener": {"maxRate": 1, "interval": -5}})", error_reason::invalid_value,
         "an interval of 1 to 4611686018427 milliseconds", "object", "rate_limits.listener"},
        {R"("rateLimits": {"httpRequests": {"maxRate": 1, "interval": 9223372036854}})", error_reason::invalid_value,
         "an interval of 1 to 4611686018427 milliseconds", "object", "rate_limits.http_requests"},
        {R"("reverseProxies": "::1")", error_reason::invalid_type, "array", "string", "reverse_proxies"},
        {R"("reverseProxies": ["proxy.local"])", error_reason::invalid_type, "", "string", "reverse_proxies[0]"},
        {R"("dataStore": 1)", error_reason::invalid_type, "object", "number", "data_store"},
        {R"("dataStore": {"syncMode": "FULL"})", error_reason::invalid_value, "", "string", "data_store.sync_mode"},
        {R"("dataStore": {"storageSizeLimit": -1})", error_reason::invalid_type, "unsigned integer", "number",
         "data_store.storage_size_limit"},
        {R"("dataStore": {"cyclicCleanupPercentage": "1"})", error_reason::invalid_type, "number", "string",
         "data_store.cyclic_cleanup_percentage"},
        {R"("dataStore": {"cyclicCleanupPercentage": 9007199254740993})", error_reason::value_out_of_range, "number",
         "number", "data_store.cyclic_cleanup_percentage"},
    };
    for (const auto& r : rows) {
        const std::string text = std::string(R"({"version": 2, )") + r.body + "}";
        SCOPED_TRACE(text);
        system_config target;
        const auto ctx = failure_context([&] { lumo::kivo::read_system_config(lumo::json::parse(text), target); });
        expect_failure(ctx, typeid(system_config), {r.reason, r.expected, r.given, r.path});
    }

    // What was read before the failure stays; the members after it keep their defaults.
    system_config target;
    EXPECT_THROW(lumo::kivo::read_system_config(lumo::json::parse(R"({"version": 2, "upnp_discovery": true,
        "listeners": [{"id": 7, "address": "::1", "port": 1}, {"id": 8}], "log": {"stdSeverity": "error"}})"),
                                                target),
                 exception_with_context);
    ASSERT_EQ(target.listeners.size(), 1u);
    EXPECT_EQ(target.listeners[0].id, 7);
    EXPECT_EQ(target.log.std_severity, spdlog::level::info);
    EXPECT_FALSE(target.upnp_discovery);
}

TEST(system_config_file, member_rules) {
    const auto config = read_text(R"({"version": 2,
        "upnp_discovery": false, "upnpDiscovery": true,
        "listeners": [{"id": -5, "address": "::1", "port": 0, "tls": {"enabled": false}},
                      {"id": 2, "address": "127.0.0.1", "port": 65535,
                       "tls": {"enabled": true, "certificate_path": "C:\\certs\\a.pem",
                               "certificatePath": "/ignored"}}],
        "authenticationRealms": [{"name": "r", "displayName": "R", "libraryPath": "lib",
                                  "configuration": {"n": 8, "s": "8", "nested": {"a": [1, -2, null]}}}],
        "runas": {"user": 0, "group": "0"},
        "autostart_projects": [{"name": "b"}, {"name": "a", "path": null}, {"name": "b", "path": "/p"}],
        "log": {"stdSeverity": "notice", "fileSeverity": "highest", "filePath": null, "fileRotateSize": null},
        "paths": {}, "projectSettings": {"user_database_name": "ignored"},
        "threadPoolConcurrency": 4294967295,
        "rateLimits": {"ws": {"maxRate": 100, "interval": 1000}},
        "reverseProxies": ["10.0.0.1", "fe80::1"],
        "dataStore": {"syncMode": "off", "storageSizeLimit": null, "storageTimeLimit": 30},
        "limitThreadPool": false, "limit_thread_pool": false, "autostart_enabled": false,
        "reset_admin_password": true, "update_projects": ["x"], "legacy_user_database": "/old.sqlite",
        "userDataDatabase": "/elsewhere"})");

    EXPECT_TRUE(config.upnp_discovery == false);  // the snake_case key decides
    ASSERT_EQ(config.listeners.size(), 2u);
    EXPECT_EQ(config.listeners[0].id, -5);
    EXPECT_FALSE(config.listeners[0].tls.enabled);
    EXPECT_FALSE(config.listeners[0].tls.certificate_path.has_value());
    EXPECT_EQ(config.listeners[1].tls.certificate_path, fs::path("C:\\certs\\a.pem"));
    EXPECT_EQ(config.authentication_realms[0].enabled, true);
    EXPECT_FALSE(config.authentication_realms[0].description.has_value());
    EXPECT_FALSE(config.authentication_realms[0].can_create_initial_user);
    EXPECT_EQ(std::get<std::uint32_t>(config.runas.user), 0u);
    EXPECT_EQ(std::get<std::string>(config.runas.group), "0");
    ASSERT_EQ(config.autostart_projects.size(), 3u);
    EXPECT_FALSE(config.autostart_projects[1].path.has_value());
    EXPECT_EQ(config.log.std_severity, spdlog::level::warn);
    EXPECT_EQ(config.log.file_severity, spdlog::level::trace);
    EXPECT_EQ(config.paths, system_config::paths_t{});
    EXPECT_EQ(config.project_settings, system_config::project_settings_t{});
    EXPECT_EQ(config.thread_pool_concurrency, 4294967295u);
    EXPECT_FALSE(config.rate_limits.listener.has_value());
    EXPECT_EQ(config.data_store.sync_mode, lumo::kivo::pds_sync_mode::off);
    EXPECT_EQ(config.data_store.storage_time_limit, lumo::kivo::config::days32(30));
    // Members that never travel in the file keep their defaults.
    EXPECT_TRUE(config.limit_thread_pool);
    EXPECT_TRUE(config.autostart_enabled);
    EXPECT_FALSE(config.reset_admin_password);
    EXPECT_TRUE(config.update_projects.empty());
    EXPECT_FALSE(config.legacy_user_database.has_value());

    const auto document = lumo::kivo::write_system_config(config);
    EXPECT_EQ(document["listeners"][1]["tls"]["certificatePath"], "C:/certs/a.pem");
    EXPECT_EQ(document["listeners"][0]["tls"]["cipherList"], nullptr);
    EXPECT_EQ(document["authenticationRealms"][0]["configuration"].dump(),
              R"({"n":8,"nested":{"a":[1,-2,null]},"s":"8"})");
    EXPECT_EQ(document["authenticationRealms"][0]["description"], nullptr);
    EXPECT_EQ(document["runas"].dump(), R"({"group":"0","user":0})");
    EXPECT_EQ(document["log"].dump(),
              R"({"filePath":null,"fileRotateSize":null,"fileSeverity":"trace","stdSeverity":"warning"})");
    EXPECT_EQ(document["rateLimits"].dump(),
              R"({"httpRequests":null,"listener":null,"ws":{"interval":1000,"maxRate":100},"wsAuthenticated":null})");
    EXPECT_EQ(document["reverseProxies"].dump(), R"(["10.0.0.1","fe80::1"])");
    EXPECT_EQ(document["dataStore"].dump(),
              R"({"cyclicCleanupPercentage":0.01,"storageSizeLimit":null,"storageTimeLimit":30,"syncMode":"off"})");
    // Number kinds survive: unsigned members are written unsigned, signed ones signed.
    EXPECT_TRUE(document["listeners"][1]["port"].is_number_unsigned());
    EXPECT_TRUE(document["threadPoolConcurrency"].is_number_unsigned());
    EXPECT_TRUE(document["rateLimits"]["ws"]["maxRate"].is_number_unsigned());
    EXPECT_FALSE(document["listeners"][1]["id"].is_number_unsigned());
    EXPECT_FALSE(document["clientSessionRefreshTimeout"].is_number_unsigned());
    for (const char* key : {"limitThreadPool", "autostartEnabled", "resetAdminPassword", "updateProjects",
                            "legacyUserDatabase", "configFile"})
        EXPECT_FALSE(document.contains(key)) << key;
    EXPECT_FALSE(document["paths"].contains("userDataDatabase"));
    EXPECT_FALSE(document["paths"].contains("legacyConfigDatabase"));

    // The written document reads back into the same record (backslashes come back as forward slashes); a
    // level without a text cannot be written.
    auto expected = config;
    expected.listeners[1].tls.certificate_path = "C:/certs/a.pem";
    EXPECT_EQ(read_text(document.dump(4)), expected);
    auto off = config;
    off.log.std_severity = spdlog::level::off;
    EXPECT_THROW(lumo::kivo::write_system_config(off), lumo::serialization::serialization_error);

    // Null unsets an optional member that held a value; an option object is replaced, not merged.
    system_config target = config;
    lumo::kivo::read_config_body(lumo::json::parse(R"({"threadPoolConcurrency": null, "rateLimits": {"ws": null},
        "authenticationRealms": [{"name": "r", "displayName": "R", "libraryPath": "lib",
                                  "configuration": {"t": true}}]})"),
                                 target);
    EXPECT_FALSE(target.thread_pool_concurrency.has_value());
    EXPECT_FALSE(target.rate_limits.ws.has_value());
    lumo::json options;
    lumo::kivo::config::write_value(options, target.authentication_realms[0].configuration);
    EXPECT_EQ(options.dump(), R"({"t":true})");
}

TEST(system_config_file, resolve_path) {
    const auto cwd = fs::current_path();
    struct row {
        fs::path config_file, legacy_database, input, expected;
    };
    const row rows[] = {
        {"/etc/kivo/kivo.json", "", "%configpath%/kivo.log", "/etc/kivo/kivo.log"},
        {"/etc/kivo/kivo.json", "/var/old/kivo.sqlite", "%configpath%/Velmo Projects", "/etc/kivo/Velmo Projects"},
        {"", "/var/old/kivo.sqlite", "%configpath%/userdata.sqlite", "/var/old/userdata.sqlite"},
        {"", "", "%configpath%/kivo.log", "%configpath%/kivo.log"},
        {"/etc/kivo/kivo.json", "", "%CONFIGPATH%/kivo.log", "%CONFIGPATH%/kivo.log"},
        {"/etc/kivo/kivo.json", "", "%configpath%.old/kivo.log", "%configpath%.old/kivo.log"},
        {"/etc/kivo/kivo.json", "", "/var/log/kivo.log", "/var/log/kivo.log"},
        {"/etc/kivo/kivo.json", "", "%configpath%", "/etc/kivo"},
        {"/kivo.json", "", "%configpath%/kivo.log", "/kivo.log"},
        // A relative configuration file is anchored at the working directory, never at an empty directory.
        {"kivo.json", "", "%configpath%/kivo.log", cwd / "kivo.log"},
        {"conf/kivo.json", "", "%configpath%/kivo.log", cwd / "conf/kivo.log"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.config_file.string() + " | " + r.input.string());
        system_config config;
        config.config_file = r.config_file;
        config.paths.legacy_config_database = r.legacy_database;
        EXPECT_EQ(config.resolve_path(r.input), r.expected);
    }

    // A configuration loaded or saved through a relative name keeps an absolute `config_file`.
    temp_dir dir;
    system_config config;
    fs::current_path(dir.path());
    try {
        lumo::kivo::save_system_config_as(config, "kivo.json");
        system_config loaded;
        lumo::kivo::load_system_config_file("kivo.json", loaded);
        fs::current_path(cwd);
        EXPECT_EQ(config.config_file, dir.path() / "kivo.json");
        EXPECT_EQ(loaded.config_file, dir.path() / "kivo.json");
        EXPECT_EQ(loaded.resolve_path(loaded.log.file_path.value()), dir.path() / "kivo.log");
    } catch (...) {
        fs::current_path(cwd);
        throw;
    }
}

TEST(system_config_file, failed_save_keeps_previous_file) {
    temp_dir dir;
    const auto file = dir.path() / "kivo.json";
    system_config config;
    lumo::kivo::save_system_config(config, file);
    const auto before = read_file(file);
    config.upnp_discovery = true;

    // The temporary file cannot be created: the previous file stays as it was.
    fs::create_directory(dir.path() / "kivo.json.tmp");
    EXPECT_THROW(lumo::kivo::save_system_config(config, file), std::system_error);
    EXPECT_EQ(read_file(file), before);
    fs::remove(dir.path() / "kivo.json.tmp");

    // The rename fails (the target is a directory that is not empty): reported with both paths.
    const auto blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    try {
        lumo::kivo::save_system_config(config, blocked);
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), dir.path() / "blocked.tmp");
        EXPECT_EQ(e.path2(), blocked);
    }
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    // A successful save replaces the file and leaves no temporary file; secrets stay with the owner.
    lumo::kivo::save_system_config(config, file);
    EXPECT_EQ(read_file(file), lumo::kivo::system_config_text(config));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(system_config_file, autostart_changes) {
    temp_dir dir;
    const auto file = dir.path() / "kivo.json";
    std::mutex mutex;
    system_config config;
    lumo::kivo::save_system_config_as(config, file);

    using lumo::kivo::kivoshell3::project_errc;
    EXPECT_FALSE(lumo::kivo::autostart_add(mutex, config, "b", fs::path("/projects/b")));
    EXPECT_FALSE(lumo::kivo::autostart_add(mutex, config, "a", std::nullopt));
    EXPECT_EQ(read_text(read_file(file)).autostart_projects, config.autostart_projects);

    // Failures change nothing and write nothing: an unsaved change in memory must not reach the file.
    const auto saved = read_file(file);
    config.upnp_discovery = true;
    const auto exists = lumo::kivo::autostart_add(mutex, config, "a", fs::path("/x"));
    EXPECT_EQ(exists, lumo::kivo::kivoshell3::make_error_code(project_errc::autostart_already_exists));
    EXPECT_EQ(exists.category().name(), std::string("lumo:kivo:api:project"));
    EXPECT_EQ(exists.message(), "autostart already exists");
    const auto missing = lumo::kivo::autostart_set(mutex, config, "A", fs::path("/x"));
    EXPECT_EQ(missing.value(), 6);
    EXPECT_EQ(missing.message(), "autostart not found");
    EXPECT_EQ(lumo::kivo::autostart_remove(mutex, config, "c"), missing);
    EXPECT_EQ(read_file(file), saved);
    EXPECT_EQ(config.autostart_projects.size(), 2u);

    // Setting changes the first entry of the name; removing takes every entry of the name.
    EXPECT_FALSE(lumo::kivo::autostart_set(mutex, config, "a", fs::path("/projects/a")));
    config.autostart_projects.push_back({"b", std::nullopt});
    EXPECT_FALSE(lumo::kivo::autostart_set(mutex, config, "b", std::nullopt));
    EXPECT_FALSE(config.autostart_projects[0].path.has_value());
    EXPECT_TRUE(read_text(read_file(file)).upnp_discovery);
    EXPECT_FALSE(lumo::kivo::autostart_remove(mutex, config, "b"));
    ASSERT_EQ(read_text(read_file(file)).autostart_projects,
              (std::vector<system_config::autostart_entry_t>{{"a", fs::path("/projects/a")}}));

    // A failing save throws after the mutex is released and keeps the change in memory.
    fs::create_directory(dir.path() / "kivo.json.tmp");
    EXPECT_THROW(lumo::kivo::autostart_add(mutex, config, "c", std::nullopt), std::system_error);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_EQ(config.autostart_projects.size(), 2u);

    // A record that did not come from a file is never saved.
    system_config memory_only;
    EXPECT_FALSE(lumo::kivo::autostart_add(mutex, memory_only, "m", std::nullopt));
    EXPECT_EQ(memory_only.autostart_projects.size(), 1u);
}

TEST(system_config_file, older_record_forms) {
    // Version 0 knows the user database and its name; version 1 ignores both keys.
    const auto document = lumo::json::parse(R"({"paths": {"user_database": "/a.sqlite", "userDatabase": "/b.sqlite"},
        "projectSettings": {"userDatabaseName": "people", "databaseExtension": "db"},
        "authenticationRealms": [], "io_pool_threads": 8})");
    lumo::kivo::system_config_v0 v0;
    lumo::kivo::read_config_body(document, v0);
    EXPECT_EQ(v0.paths.user_database, std::filesystem::path("/a.sqlite"));
    EXPECT_EQ(v0.project_settings.user_database_name, "people");
    EXPECT_EQ(v0.project_settings.database_extension, "db");
    EXPECT_EQ(v0.listeners, std::vector{lumo::kivo::system_config_v0::default_listener()});

    lumo::kivo::system_config_v1 v1;
    ASSERT_EQ(v1.authentication_realms.size(), 1u);
    lumo::kivo::read_config_body(document, v1);
    EXPECT_TRUE(v1.authentication_realms.empty());
    EXPECT_EQ(v1.io_pool_threads, 8u);
    EXPECT_EQ(v1.project_settings.database_extension, "db");
    lumo::kivo::read_config_body(lumo::json::parse("{}"), v1);
    EXPECT_FALSE(v1.io_pool_threads.has_value());
}

}  // namespace
