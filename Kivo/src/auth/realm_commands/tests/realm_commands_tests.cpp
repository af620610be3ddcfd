// The "auth_realm" commands of one project over a real authentication manager: the test realm (whose template
// marks "password" protected and whose init refuses a password still in stored form) and the user-database
// realm, both loaded from a plug-in directory of the test's own.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/plugin_host/io_extension_loader.hpp>
#include <lumo/kivo/plugin_host/option_protection.hpp>
#include <lumo/kivo/realm_commands/realm_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace {

namespace fs = std::filesystem;
namespace v2 = lumo::iosdk::v2;
using namespace lumo::kivo;
using namespace lumo::kivo::kivoshell3::auth_realm;
using lumo::json;

class realm_commands_test : public ::testing::Test {
protected:
    realm_commands_test() {
        fs::create_directories(plugins());
        fs::create_symlink(fs::path(KIVO_AUTH_TEST_PLUGIN_DIR) / "libauth_test_realm.so", plugins() / "libtest.so");
        fs::create_symlink(fs::path(KIVO_AUTH_TEST_PLUGIN_DIR) / "libauth_test_realm_badfactory.so",
                           plugins() / "libbadfactory.so");
        fs::create_symlink(fs::path(KIVO_PLUGIN_DIR) / "libuser_db_realm.so", plugins() / "libuser_db_realm.so");
        auto logger = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::null_sink_mt>());
        auto env = std::make_shared<realm_environment>();
        env->config_directory = dir_.path();
        env->plugin_directory = plugins();
        env->project_data_directory = dir_.path() / "data";
        manager_ = std::make_unique<authentication_manager>(
            authentication_scope{logger, nullptr, dir_.path(), nullptr, std::move(env)});
        config_ = std::make_shared<shared_extension_config>();
        config_->config.authentication_realms.clear();
        cipher_ = std::make_shared<const option_cipher>(load_or_create_option_cipher(dir_.path()));
        project_.config = config_;
        project_.manager = [this] { return manager_.get(); };
        project_.cipher = [this] { return cipher_; };
        project_.mark_dirty = [this] { ++dirty_; };
    }

    fs::path plugins() const { return dir_.path() / "plugins"; }

    template <class Handler, class P, class R>
    error_code call(P parameter, R& result) {
        error_code error;
        Handler{project_}(api::request_context{}, std::move(parameter), result, error);
        return error;
    }
    template <class Handler, class P>
    error_code call(P parameter) {
        api::no_result_t none;
        return call<Handler>(std::move(parameter), none);
    }

    template <class T>
    static T read(const json& data) {
        T value;
        lumo::serialization::deserialization_context ctx;
        EXPECT_TRUE(static_cast<bool>(deserialize(data, value, ctx))) << data.dump();
        return value;
    }

    static std::string error_text(const error_code& e) { return e ? e.category_name() + ": " + e.message() : "ok"; }

    std::vector<authentication_realm_config> stored() const {
        std::lock_guard lock(config_->mutex);
        return config_->config.authentication_realms;
    }

    lumo::test::temp_dir dir_{"realm_commands"};
    std::unique_ptr<authentication_manager> manager_;
    std::shared_ptr<shared_extension_config> config_;
    std::shared_ptr<const option_cipher> cipher_;
    realm_project project_;
    int dirty_ = 0;
};

const std::string placeholder(protected_option_placeholder);

TEST_F(realm_commands_test, ReadsTheRealmRecordOnlyInItsOwnSpelling) {
    const json base{
        {"name", "r"}, {"display_name", "R"}, {"shared_library", "test"}, {"config", json::object()}, {"priority", 3}};
    struct row {
        const char* what;
        json change;  // members set (null value: member removed)
        bool ok;
    };
    const std::vector<row> rows{
        {"complete", json::object(), true},
        {"no priority", {{"priority", nullptr}}, false},
        {"camelCase display name only", {{"display_name", nullptr}, {"displayName", "R"}}, false},
        {"config null", {{"config", "null"}}, false},
        {"config array", {{"config", json::array()}}, false},
        {"enabled as string", {{"enabled", "yes"}}, false},
        {"priority as text", {{"priority", "1"}}, false},
        {"priority beyond int64", {{"priority", 18446744073709551615ull}}, false},
    };
    for (const auto& r : rows) {
        json data = base;
        for (const auto& [k, v] : r.change.items()) {
            if (v.is_null())
                data.erase(k);
            else if (v == "null")
                data[k] = nullptr;
            else
                data[k] = v;
        }
        get_result value;
        lumo::serialization::deserialization_context ctx;
        EXPECT_EQ(static_cast<bool>(deserialize(data, value, ctx)), r.ok) << r.what;
    }
    auto plain = read<get_result>(base);
    EXPECT_TRUE(plain.enabled);
    EXPECT_FALSE(plain.description);
    EXPECT_FALSE(plain.can_create_initial_user);
    json with_null = base;
    with_null["description"] = nullptr;
    EXPECT_FALSE(read<get_result>(with_null).description);
    json empty_text = base;
    empty_text["description"] = "";
    const auto described = read<get_result>(empty_text);
    ASSERT_TRUE(described.description);
    json written;
    to_json(written, described);
    EXPECT_EQ(written["description"], "");
    EXPECT_EQ(written["config"], json::object());
    to_json(written, plain);
    EXPECT_TRUE(written["description"].is_null());
}

TEST_F(realm_commands_test, AddStoresProtectedOptionsObfuscatedAndStartsTheRealmWithThemPlain) {
    const json data{{"name", "staff"},
                    {"display_name", "Staff"},
                    {"shared_library", "test"},
                    {"config", {{"password", "s3cret"}, {"fail_init", 0}}},
                    {"priority", 5}};
    // The realm's init refuses a password that still carries the stored form, so a running realm proves the
    // plain value reached it.
    ASSERT_EQ(error_text(call<add_handler>(read<get_result>(data))), "ok");
    ASSERT_TRUE(manager_->find_realm("staff"));
    EXPECT_EQ(dirty_, 1);
    auto entries = stored();
    ASSERT_EQ(entries.size(), 1u);
    const std::string kept = entries[0].configuration.values.at("password").get<std::string>();
    EXPECT_NE(kept, "s3cret");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front(), '\0');
    EXPECT_EQ(entries[0].configuration.values.at("fail_init"), 0);

    // Clients see the placeholder, never the password.
    get_result got;
    ASSERT_EQ(error_text(call<get_handler>(std::string("staff"), got)), "ok");
    EXPECT_EQ(got.config.get("password"), v2::io_value(std::string_view(placeholder)));
    EXPECT_EQ(got.priority, 5);

    // Same name again, also in another spelling of the config: refused, nothing loaded.
    EXPECT_EQ(error_text(call<add_handler>(read<get_result>(data))),
              "lumo:kivo:authentication_manager: already exists");
    // A realm running under a name that is not configured blocks an enabled add only.
    json other = data;
    other["name"] = "Staff";
    ASSERT_EQ(error_text(call<add_handler>(read<get_result>(other))), "ok");
    EXPECT_EQ(stored().size(), 2u);

    // The placeholder sent back through "set" keeps the stored password; the realm restarts with it in plain form.
    ASSERT_EQ(error_text(call<set_handler>(read<set_parameter>(
                  {{"name", "staff"}, {"config", {{"password", placeholder}}}, {"description", "d"}}))),
              "ok");
    EXPECT_TRUE(manager_->find_realm("staff"));
    entries = stored();
    EXPECT_EQ(entries[0].configuration.values.at("password").get<std::string>(), kept);
    EXPECT_FALSE(entries[0].configuration.values.contains("fail_init"));
    EXPECT_EQ(entries[0].description, "d");

    // Disabled: stopped and stored so; enabled again: started.
    ASSERT_EQ(error_text(call<set_handler>(read<set_parameter>({{"name", "staff"}, {"enabled", false}}))), "ok");
    EXPECT_FALSE(manager_->find_realm("staff"));
    EXPECT_FALSE(stored()[0].enabled);
    ASSERT_EQ(error_text(call<set_handler>(read<set_parameter>({{"name", "staff"}, {"enabled", true}}))), "ok");
    EXPECT_TRUE(manager_->find_realm("staff"));

    // A restart that fails leaves the entry as it was and the realm stopped; "load" starts it again.
    EXPECT_EQ(error_text(call<set_handler>(
                  read<set_parameter>({{"name", "staff"}, {"config", {{"password", placeholder}, {"fail_init", 1}}}}))),
              "lumo:kivo:authentication_manager: realm init failed");
    EXPECT_FALSE(manager_->find_realm("staff"));
    EXPECT_FALSE(stored()[0].configuration.values.contains("fail_init"));
    ASSERT_EQ(error_text(call<load_handler>(load_parameter{"staff"})), "ok");
    EXPECT_TRUE(manager_->find_realm("staff"));
    EXPECT_EQ(error_text(call<load_handler>(load_parameter{"staff"})),
              "lumo:kivo:authentication_manager: already exists");

    // Unload keeps the entry; del removes entry and realm.
    ASSERT_EQ(error_text(call<unload_handler>(std::string("staff"))), "ok");
    EXPECT_EQ(error_text(call<unload_handler>(std::string("staff"))),
              "lumo:kivo:authentication_manager: unknown realm");
    EXPECT_EQ(stored().size(), 2u);
    ASSERT_EQ(error_text(call<del_handler>(std::string("Staff"))), "ok");
    EXPECT_FALSE(manager_->find_realm("Staff"));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(realm_commands_test, RefusedNamesAndFailingStartsLeaveNothingBehind) {
    struct row {
        std::string name;
        std::string library;
        bool enabled;
        const char* error;
    };
    const std::vector<row> rows{
        {"", "test", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"..", "test", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"a/b", "test", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"a>:b", "test", false, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", "", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", ".", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", "../plugins/test", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", "x\\test", true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", std::string("te\0st", 5), true, "lumo:kivo:authentication_manager: invalid realm name"},
        {"r", "badfactory", false, "lumo:kivo:authentication_manager: realm init failed"},
        {"r", "missing", false, nullptr},
    };
    for (const auto& r : rows) {
        get_result p;
        p.name = r.name;
        p.shared_library = r.library;
        p.enabled = r.enabled;
        const auto e = call<add_handler>(std::move(p));
        EXPECT_TRUE(e) << r.name << " / " << r.library;
        if (r.error) {
            EXPECT_EQ(error_text(e), r.error) << r.name << " / " << r.library;
        }
    }
    EXPECT_TRUE(stored().empty());

    // A start that fails stores nothing; the same realm disabled is stored.
    get_result p = read<get_result>({{"name", "r"},
                                     {"display_name", ""},
                                     {"shared_library", "test"},
                                     {"config", {{"fail_init", 1}}},
                                     {"priority", 0}});
    EXPECT_EQ(error_text(call<add_handler>(get_result(p))), "lumo:kivo:authentication_manager: realm init failed");
    EXPECT_TRUE(stored().empty());
    p.enabled = false;
    ASSERT_EQ(error_text(call<add_handler>(get_result(p))), "ok");
    EXPECT_FALSE(manager_->find_realm("r"));
    EXPECT_EQ(error_text(call<set_handler>(read<set_parameter>({{"name", "r"}, {"shared_library", "../test"}}))),
              "lumo:kivo:authentication_manager: invalid realm name");
    EXPECT_EQ(error_text(call<set_handler>(read<set_parameter>({{"name", "nope"}}))),
              "lumo:kivo:authentication_manager: unknown realm");

    // del of a name that is not configured still stops a running realm of that name.
    std::error_code ec;
    manager_->load_realm("loose", "test", std::nullopt, std::nullopt, {}, 0, false, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(error_text(call<del_handler>(std::string("loose"))), "lumo:kivo:authentication_manager: unknown realm");
    EXPECT_FALSE(manager_->find_realm("loose"));

    // A factory that yields nothing is an unknown realm to "info".
    info_result info;
    info_parameter by_library;
    by_library.shared_library = "badfactory";
    EXPECT_EQ(error_text(call<info_handler>(std::move(by_library), info)),
              "lumo:kivo:authentication_manager: unknown realm");
    info_parameter both;
    both.name = "r";
    both.shared_library = "test";
    EXPECT_EQ(error_text(call<info_handler>(std::move(both), info)),
              "lumo:kivo:api:generic: parameter mutually exclusive");
    // The configured, not running "r" is initialised with its stored options, which make init fail.
    info_parameter configured;
    configured.name = "r";
    EXPECT_EQ(error_text(call<info_handler>(std::move(configured), info)),
              "lumo:kivo:authentication_manager: realm init failed");
    info_parameter library;
    library.shared_library = "test";
    ASSERT_EQ(error_text(call<info_handler>(std::move(library), info)), "ok");
    json written;
    to_json(written, info);
    EXPECT_EQ(written["name"], "test-realm");
    EXPECT_EQ(written["version"], (json{{"build", 4}, {"major", 1}, {"minor", 2}, {"patch", 3}}));
    EXPECT_EQ(written["features"], (json{"user_change_password", "manage_users"}));
    EXPECT_EQ(written["config_template"][0]["options"][0]["key"], "password");
}

TEST_F(realm_commands_test, ListFiltersSortsPagesAndMasksOverTheUserDatabaseRealm) {
    const auto add = [&](const char* name, const char* library, std::int64_t priority, json config) {
        get_result p = read<get_result>({{"name", name},
                                         {"display_name", name},
                                         {"shared_library", library},
                                         {"config", std::move(config)},
                                         {"priority", priority}});
        ASSERT_EQ(error_text(call<add_handler>(std::move(p))), "ok") << name;
    };
    add("users", "user_db_realm", 1,
        {{"password.min_length", 8}, {"argon2.memory_cost", 256}, {"argon2.iterations", 1}});
    add("b", "test", 7, {{"password", "pw"}});
    add("a", "test", 7, {{"password", "pw"}});
    ASSERT_TRUE(manager_->find_realm("users"));
    {
        // A library that has gone: still listed, its options as stored.
        std::lock_guard lock(config_->mutex);
        auto entry = config_->config.authentication_realms[1];
        entry.name = "gone";
        entry.library_path = "vanished";
        config_->config.authentication_realms.push_back(entry);
    }
    const auto list = [&](json data) {
        list_result result;
        EXPECT_EQ(error_text(call<list_handler>(read<kivoshell3::filter_parameters>(data), result)), "ok")
            << data.dump();
        std::vector<std::string> names;
        for (const auto& r : result.auth_realms) names.push_back(r.name);
        return std::pair{result, names};
    };
    using names = std::vector<std::string>;
    EXPECT_EQ(list(json::object()).second, (names{"users", "b", "a", "gone"}));
    const json by_priority{
        {"sort", {{{"column", "priority"}, {"order", "DESC"}}, {{"column", "name"}, {"order", "ASC"}}}}};
    EXPECT_EQ(list(by_priority).second, (names{"a", "b", "gone", "users"}));
    json page = by_priority;
    page["limit"] = -1;
    const auto [paged, paged_names] = list(page);
    EXPECT_EQ(paged_names, (names{"a", "b", "gone"}));
    EXPECT_EQ(paged.total_count, 4);
    const json camel{
        {"filter",
         {{"mode", "AND"},
          {"clauses",
           {{{"column", "displayName"}, {"mode", "AND"}, {"clauses", {{{"operator", "="}, {"value", "a"}}}}}}}}}};
    const auto [none, none_names] = list(camel);
    EXPECT_TRUE(none_names.empty());
    EXPECT_EQ(none.total_count, 0);

    const auto all = list(json::object()).first;
    EXPECT_EQ(all.auth_realms[1].config.get("password"), v2::io_value(std::string_view(placeholder)));
    const auto gone = all.auth_realms[3].config.get("password");
    ASSERT_TRUE(gone.get_if<v2::utility::string>());
    EXPECT_EQ(gone.get_if<v2::utility::string>()->c_str()[0], '\0');
    EXPECT_EQ(all.auth_realms[0].config.get("argon2.iterations"), v2::io_value(1ll));
}

struct fixture_project final : api::project_services {
    std::string project_name = "line";
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

// The commands as a client meets them: registered, mounted in a project tree and called over a session.
TEST_F(realm_commands_test, AnswersThroughTheProjectTree) {
    boost::asio::thread_pool pool{2};
    auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
    command_registry registry;
    register_realm_commands(registry, [this](api::project_services&) { return project_; });
    auto project = std::make_shared<fixture_project>();
    project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                          std::static_pointer_cast<api::project_services>(project));
    build_project_command_tree(registry, *project, *project->manager);
    project->manager->tree().allow_all(api::command_path(""));
    auto client = std::make_shared<client_context>(nullptr, std::static_pointer_cast<client_project>(project));
    auto session = std::make_unique<lumo::kivo::testing::fake_session>(client);
    std::uint64_t next_id = 1;
    const auto call = [&](std::string_view cmd, const json& data) -> json {
        const auto id = next_id++;
        session->receive(json{{"id", id}, {"cmd", cmd}, {"data", data}}.dump());
        for (std::size_t seen = 0;; ++seen) {
            if (!session->wait_for_frames(seen + 1)) return nullptr;
            auto frame = json::parse(session->frames()[seen]);
            if (frame.value("id", json()) == id) return frame;
        }
    };
    const json realm{
        {"name", "staff"}, {"display_name", "Staff"}, {"shared_library", "test"}, {"config", {{"password", "pw"}}},
        {"priority", 2},   {"description", nullptr}};
    const auto added = call("auth_realm.add", realm);
    ASSERT_TRUE(added.is_object());
    EXPECT_TRUE(added["error"].is_null()) << added.dump();
    const auto got = call("auth_realm.get", "staff");
    EXPECT_EQ(got["data"], (json{{"can_create_initial_user", false},
                                 {"config", {{"password", placeholder}}},
                                 {"description", nullptr},
                                 {"display_name", "Staff"},
                                 {"enabled", true},
                                 {"name", "staff"},
                                 {"priority", 2},
                                 {"shared_library", "test"}}))
        << got.dump();
    const auto listed = call("auth_realm.list", json::object());
    EXPECT_EQ(listed["data"]["total_count"], 1) << listed.dump();
    EXPECT_EQ(listed["data"]["auth_realms"][0], got["data"]);
    json no_priority = realm;
    no_priority.erase("priority");
    for (const auto& [cmd, data] : std::vector<std::pair<std::string, json>>{
             {"auth_realm.add", no_priority}, {"auth_realm.del", json{{"name", "staff"}}}, {"auth_realm.get", 1}}) {
        const auto refused = call(cmd, data);
        EXPECT_FALSE(refused["error"].is_null()) << cmd << " " << refused.dump();
    }
    EXPECT_EQ(stored().size(), 1u);
    session.reset();
    client.reset();
    project->manager->shutdown();
    pool.join();
}

}  // namespace
