#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumo/kivo/server_config/system_config_legacy.hpp>

namespace lumo::kivo {
namespace {

lumo::json parse(const std::string& text) { return lumo::json::parse(text); }

class LegacySystemConfig : public ::testing::Test {
protected:
    static system_config load(const char* text) {
        system_config config;
        read_system_config(parse(text), config);
        return config;
    }
};

// Each older document against the current defaults changed by what it carries.
TEST_F(LegacySystemConfig, ConvertsToTheCurrentRecord) {
    struct row {
        const char* name;
        const char* document;
        std::function<void(system_config&)> expected;  // applied to the current defaults
    } rows[] = {
        {"v0 alone", R"({"version": 0})",
         [](system_config& c) { c.legacy_user_database = "%configpath%/user.sqlite"; }},
        {"v0 realms ignored", R"({"version": 0, "authentication_realms": []})",
         [](system_config& c) { c.legacy_user_database = "%configpath%/user.sqlite"; }},
        {"v0 user database, snake_case wins",
         R"({"version": 0, "paths": {"user_database": "/old/users.db", "userDatabase": "/ignored.db",
                                     "systemDatabase": "/old/sys.sqlite", "project_directory": "/projects"}})",
         [](system_config& c) {
             c.legacy_user_database = "/old/users.db";
             c.paths.system_database = "/old/sys.sqlite";
             c.paths.project_directory = "/projects";
         }},
        {"v0 everything",
         R"({"version": 0, "listeners": [{"id": 7, "address": "::1", "port": 8443, "tls": {"enabled": false}}],
             "runas": {"user": "kivo", "group": 42},
             "log": {"std_severity": "debug", "file_severity": "error", "file_path": null, "file_rotate_size": null},
             "project_settings": {"user_database_name": "dropped", "database_extension": "db",
                                  "custom_database_name": "mine", "parallel_extension_connect": false,
                                  "update_databases": false, "vacuum_databases": true, "project_database_subdir": "x"},
             "autostart_projects": [{"name": "p", "path": null}], "upnpDiscovery": true})",
         [](system_config& c) {
             c.legacy_user_database = "%configpath%/user.sqlite";
             auto& l = c.listeners.at(0);
             l.id = 7;
             l.address = boost::asio::ip::make_address("::1");
             l.port = 8443;
             l.tls.enabled = false;
             c.runas.user = std::string("kivo");
             c.runas.group = std::uint32_t{42};
             c.log.std_severity = spdlog::level::debug;
             c.log.file_severity = spdlog::level::err;
             c.log.file_path.reset();
             c.log.file_rotate_size.reset();
             c.project_settings.project_database_subdir = "x";
             c.project_settings.database_extension = "db";
             c.project_settings.custom_database_name = "mine";
             c.project_settings.parallel_extension_connect = false;
             c.project_settings.update_databases = false;
             c.project_settings.vacuum_databases = true;
             c.autostart_projects = {{"p", std::nullopt}};
             c.upnp_discovery = true;
         }},
        {"v1 alone", R"({"version": 1})", [](system_config&) {}},
        {"v1 without realms", R"({"version": 1, "authenticationRealms": []})",
         [](system_config& c) { c.authentication_realms.clear(); }},
        {"v1 pool threads dropped", R"({"version": 1, "io_pool_threads": 8})", [](system_config&) {}},
        {"v1 user database name ignored",
         R"({"version": 1, "projectSettings": {"user_database_name": "u", "databaseExtension": "db3"}})",
         [](system_config& c) { c.project_settings.database_extension = "db3"; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        system_config expected;
        r.expected(expected);
        const auto converted = load(r.document);
        EXPECT_FALSE(converted.thread_pool_concurrency);
        EXPECT_EQ(converted, expected);
        // The next save writes the current version.
        EXPECT_EQ(write_system_config(converted)["version"], parse("2"));
    }
}

TEST_F(LegacySystemConfig, FailuresNameTheOlderRecord) {
    struct row {
        const char* document;
        const std::type_info& root;
        const char* path;
        const char* reason;
    } rows[] = {
        {R"({"version": 0, "log": {"std_severity": 5}, "paths": {"user_database": 1}})", typeid(system_config_v0),
         "log.std_severity", "invalid type"},
        {R"({"version": 0, "upnp_discovery": "yes"})", typeid(system_config_v0), "upnp_discovery", "invalid type"},
        {R"({"version": 1, "io_pool_threads": -1})", typeid(system_config_v1), "io_pool_threads", "invalid type"},
        {R"({"version": 1, "io_pool_threads": 4294967296})", typeid(system_config_v1), "io_pool_threads",
         "value out of range"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        system_config target;
        target.upnp_discovery = true;  // a failed read leaves the target alone
        try {
            read_system_config(parse(r.document), target);
            FAIL();
        } catch (const lumo::serialization::exception_with_context& e) {
            const auto& root = std::get<lumo::serialization::error_frame>(e.context()[0]);
            EXPECT_EQ(*root.type, r.root);
            EXPECT_EQ(error_path(e.context()), r.path);
            EXPECT_EQ(lumo::serialization::to_string(innermost_frame(e.context())->reason), r.reason);
        }
        EXPECT_TRUE(target.upnp_discovery);
    }
    try {
        read_legacy_system_config(parse(R"({"version": 2})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration version");
    }
}

}  // namespace
}  // namespace lumo::kivo
