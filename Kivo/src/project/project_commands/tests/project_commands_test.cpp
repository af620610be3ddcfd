#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <set>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/project_commands/project_commands.hpp>
#include <lumo/kivo/project_errors/project_errors.hpp>
#include <lumo/kivo/project_storage/project_name.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/test/temp_dir.hpp>

namespace project_commands_test {

using namespace lumo::kivo;
using lumo::json;
namespace fs = std::filesystem;

struct fake_configuration final : project_configuration {
    explicit fake_configuration(fs::path root) : folder(std::move(root)) {}
    void read_project_config(const std::function<void(const project_config&)>& read) const override {
        std::lock_guard lock(mutex);
        read(record);
    }
    void change_project_config(const std::function<void(project_config&)>& change) override {
        std::lock_guard lock(mutex);
        change(record);
        ++marks;
    }
    const project_storage& storage() const override { return folder; }

    mutable std::mutex mutex;
    project_config record;
    int marks = 0;
    project_storage folder;
};

// The application side: loaded and reserved names, an autostart list kept apart from the command line's.
struct fake_host final : project_host {
    fs::path dir;
    mutable std::mutex mutex;
    std::set<std::string, std::less<>> loaded, busy;
    std::vector<std::string> loads, unloads;
    std::vector<std::pair<std::string, json>> records;
    std::vector<autostart_entry_t> file_entries;
    std::vector<autostart_entry_t> command_line_entries{{"cli", std::nullopt}};
    fs::path config_file;
    std::shared_ptr<fake_configuration> configuration;

    fs::path projects_directory() const override { return dir; }
    bool is_project_loaded(std::string_view name) const override {
        std::lock_guard lock(mutex);
        return loaded.count(name) > 0;
    }
    std::error_code load_project(std::string_view name) override {
        std::lock_guard lock(mutex);
        loads.emplace_back(name);
        if (!is_valid_name(name)) return make_error_code(project_errc::invalid_name);
        if (loaded.count(name) || busy.count(name)) return make_error_code(project_errc::in_use);
        loaded.emplace(name);
        return {};
    }
    bool unload_project(std::string_view name) override {
        std::lock_guard lock(mutex);
        unloads.emplace_back(name);
        return loaded.erase(std::string(name)) > 0;
    }
    std::error_code unload_and_reserve(std::string_view name) override {
        std::lock_guard lock(mutex);
        if (busy.count(name)) return make_error_code(project_errc::in_use);
        unloads.emplace_back(name);
        loaded.erase(std::string(name));
        busy.emplace(name);
        return {};
    }
    void release_project_name(std::string_view name) noexcept override {
        std::lock_guard lock(mutex);
        busy.erase(std::string(name));
    }
    lumo::iosdk::v2::guid workspace_of(std::string_view name) const override {
        return name == "plant" ? lumo::iosdk::v2::guid(0x0102030405060708, 0x090a0b0c0d0e0f10)
                               : lumo::iosdk::v2::guid();
    }
    std::string server_version() const override { return "2.21.0 (main/9dc64d5a)"; }
    void audit(const api::request_context&, std::string_view sub_type, json data) override {
        std::lock_guard lock(mutex);
        records.emplace_back(std::string(sub_type), std::move(data));
    }
    std::vector<autostart_entry_t> autostart_entries() const override {
        std::lock_guard lock(mutex);
        return file_entries;
    }
    std::error_code change_autostart(const autostart_change& change) override {
        std::lock_guard lock(mutex);
        const auto error = change(file_entries);
        if (!error && !config_file.empty()) {
            system_config file;
            fill_system_config_defaults(file);
            file.autostart_projects = file_entries;
            save_system_config(file, config_file);
        }
        return error;
    }
    project_configuration& configuration_of(api::project_services&) override { return *configuration; }
};

struct plain_project final : api::project_services {
    std::string project_name = "demo";
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    lumo::test::write_file(file, text);
}

class ProjectCommands : public ::testing::Test {
protected:
    void SetUp() override {
        host.dir = tmp / "projects";
        fs::create_directories(host.dir);
        host.configuration = std::make_shared<fake_configuration>(tmp / "projects" / "demo");
        kivoshell3::register_project_commands(registry, host);
        auto logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        server = std::make_shared<api::api_manager>(logger, pool.get_executor(), api::api_manager::project_finder{});
        build_server_command_tree(registry, *server);
        apply_server_tree_access(*server);
        project = std::make_shared<plain_project>();
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        build_project_command_tree(registry, *project, *project->manager);
        project->manager->tree().grant(api::command_path(""), "@user");
    }
    void TearDown() override {
        server->shutdown();
        project->manager->shutdown();
        pool.join();
    }

    // The response frame of one request by a logged-in client, parsed.
    json ask(const std::string& cmd, const json& data, bool bound = false) {
        auto client = bound
                          ? std::make_shared<client_context>(server, std::static_pointer_cast<client_project>(project))
                          : std::make_shared<client_context>(server);
        user_info user;
        user.username = "admin";
        user.groups.push_back({{}, "@user", ""});
        client->set_user(std::move(user));
        client->set_login_state(client_context::login_state::logged_in);
        lumo::kivo::testing::fake_session session(client);
        session.receive(json{{"id", 1}, {"cmd", cmd}, {"data", data}}.dump());
        EXPECT_TRUE(session.wait_for_frames(1));
        return json::parse(session.frames().at(0));
    }
    // "category:errc" of the answer, "" for success.
    std::string error_of(const json& frame) {
        if (frame["error"].is_null()) return "";
        return frame["error"]["category"].get<std::string>() + ":" + std::to_string(frame["error"]["errc"].get<int>());
    }
    std::vector<std::string> record_types() {
        std::lock_guard lock(host.mutex);
        std::vector<std::string> out;
        for (const auto& r : host.records) out.push_back(r.first);
        return out;
    }

    lumo::test::temp_dir tmp;
    fake_host host;
    command_registry registry;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<api::api_manager> server;
    std::shared_ptr<plain_project> project;
};

TEST_F(ProjectCommands, ListDescribesProjectFoldersOnly) {
    const auto& d = host.dir;
    write(d / "plant" / "velmo.json", R"({"type": "app", "title": "Plant", "active": "file", "folder": "x"})");
    write(d / "plant" / ".velmo" / "preview.png", "PNG1");
    write(d / "assetsonly" / "velmo.json", R"({"type": "app"})");
    fs::create_directories(d / "assetsonly" / ".velmo" / "preview.png");  // a directory is no preview
    write(d / "assetsonly" / "assets" / ".velmo" / "preview.png", "ab");
    write(d / "linked" / "velmo.json", R"({"type": "app"})");
    write(tmp / "secret", "outside");
    fs::create_directories(d / "linked" / ".velmo");
    fs::create_symlink(tmp / "secret", d / "linked" / ".velmo" / "preview.png");
    write(d / ".hidden" / "velmo.json", R"({"type": "app"})");
    write(d / "library" / "velmo.json", R"({"type": "lib"})");
    write(d / "untyped" / "velmo.json", R"({})");
    write(d / "array" / "velmo.json", R"([{"type": "app"}])");
    write(d / "broken" / "velmo.json", R"({"type": "app")");
    fs::create_directories(d / "empty");
    write(d / "file.json", R"({"type": "app"})");
    host.loaded.insert("plant");
    host.file_entries = {{"assetsonly", std::nullopt}};

    const auto frame = ask("project.list", nullptr);
    ASSERT_EQ(error_of(frame), "") << frame;
    std::map<std::string, json> by_folder;
    for (const auto& e : frame["data"]) by_folder[e["folder"].get<std::string>()] = e;
    ASSERT_EQ(by_folder.size(), 3u) << frame;
    EXPECT_EQ(by_folder["plant"].dump(),
              R"({"active":true,"autostart":false,"folder":"plant","preview":"UE5HMQ==","title":"Plant",)"
              R"("type":"app","workspace":"01020304-0506-0708-090a-0b0c0d0e0f10"})");
    EXPECT_EQ(by_folder["assetsonly"]["preview"], "YWI=");
    EXPECT_EQ(by_folder["assetsonly"]["autostart"], true);
    EXPECT_EQ(by_folder["assetsonly"]["active"], false);
    EXPECT_TRUE(by_folder["assetsonly"]["workspace"].is_null());
    // A link could show any file of the machine.
    EXPECT_TRUE(by_folder["linked"]["preview"].is_null());

    fs::remove_all(d);
    const auto missing = ask("project.list", json::object());
    EXPECT_EQ(missing["error"]["errc"], ENOENT) << missing;
    fs::create_directories(d);
    EXPECT_EQ(ask("project.list", nullptr)["data"], json::array());
}

TEST_F(ProjectCommands, LoadAndUnload) {
    write(host.dir / "demo" / "velmo.json", R"({"type": "app", "lastEditorData": {"velmo": {"kivo": "2.20.1"}}})");
    EXPECT_EQ(error_of(ask("project.load", "demo")), "");
    EXPECT_EQ(error_of(ask("project.load", "demo")), "lumo:kivo:project:2");
    // No folder: nothing is created, the host is not asked.
    EXPECT_EQ(error_of(ask("project.load", "typo")), "lumo:kivo:project:1");
    EXPECT_FALSE(fs::exists(host.dir / "typo"));
    EXPECT_EQ(error_of(ask("project.load", "x/demo")), "lumo:kivo:project:12");
    EXPECT_EQ(host.loads, (std::vector<std::string>{"demo", "demo", "x/demo"}));
    ASSERT_EQ(host.records.size(), 4u);
    EXPECT_EQ(host.records[0].second.dump(), R"x({"project_name":"demo","server_version_last_edit":"2.20.1",)x"
                                             R"x("server_version_now":"2.21.0 (main/9dc64d5a)","version":0})x");
    EXPECT_EQ(host.records[3].second["server_version_last_edit"], "");

    EXPECT_EQ(error_of(ask("project.unload", "demo")), "");
    EXPECT_EQ(error_of(ask("project.unload", "demo")), "lumo:kivo:api:project:2");
    EXPECT_EQ(record_types(), (std::vector<std::string>{"load", "load", "load", "load", "unload"}));
    EXPECT_EQ(error_of(ask("project.load", 5)), "lumo:kivo:api:generic:14");
}

TEST_F(ProjectCommands, DeleteAndResetRefuseNamesOutsideTheProjectsDirectory) {
    write(host.dir / "demo" / "velmo.json", R"({"type": "app"})");
    write(host.dir / ".hidden" / "velmo.json", R"({"type": "app"})");
    write(host.dir / "x" / "demo" / "velmo.json", R"({"type": "app"})");
    host.loaded.insert("demo");
    for (const std::string& name :
         std::vector<std::string>{"x/demo", "x\\demo", "..", ".", ".hidden", "", "de\x01mo", "../projects/demo",
                                  "demo/", "missing", std::string("demo\0x", 6)}) {
        EXPECT_EQ(error_of(ask("project.del", name)), "lumo:kivo:api:project:1") << name;
        EXPECT_EQ(error_of(ask("project.reset", {{"project_name", name}, {"components", {"everything"}}})),
                  "lumo:kivo:api:project:1")
            << name;
    }
    EXPECT_TRUE(fs::exists(host.dir / "demo" / "velmo.json"));
    EXPECT_TRUE(fs::exists(host.dir / ".hidden" / "velmo.json"));
    EXPECT_TRUE(fs::exists(host.dir / "x" / "demo"));
    EXPECT_TRUE(host.unloads.empty());
    EXPECT_TRUE(host.records.empty());
    EXPECT_TRUE(host.loaded.count("demo"));
}

TEST_F(ProjectCommands, DeleteUnloadsAndRemovesTheFolderUnlessTheNameIsBusy) {
    write(host.dir / "demo" / "config" / "items.json", "{}");
    write(host.dir / "idle" / "velmo.json", "{}");
    host.loaded.insert("demo");
    host.busy.insert("idle");  // being loaded
    EXPECT_EQ(error_of(ask("project.del", "idle")), "lumo:kivo:project:2");
    EXPECT_TRUE(fs::exists(host.dir / "idle" / "velmo.json"));
    EXPECT_EQ(error_of(ask("project.reset", {{"project_name", "idle"}})), "lumo:kivo:project:2");

    EXPECT_EQ(error_of(ask("project.del", "demo")), "");
    EXPECT_FALSE(fs::exists(host.dir / "demo"));
    EXPECT_FALSE(host.loaded.count("demo"));
    EXPECT_FALSE(host.busy.count("demo"));  // released
    host.busy.clear();
    EXPECT_EQ(error_of(ask("project.del", "idle")), "");
    EXPECT_EQ(record_types(), (std::vector<std::string>{"remove", "remove"}));
    EXPECT_EQ(host.records[0].second.dump(), R"({"project_name":"demo","version":0})");
}

TEST_F(ProjectCommands, ResetDeletesTheChosenParts) {
    const auto root = host.dir / "demo";
    const std::vector<std::string> all = {"config/items.json",
                                          "data/auth-realms/realm.db",
                                          "data/userdata.sqlite",
                                          "data/userdata.sqlite-wal",
                                          "data/io-extensions/x.bin",
                                          "data/certs/a.pem",
                                          "data/data-recorders/r.sqlite",
                                          "data/recipes.sqlite",
                                          "data/trends.db",
                                          "assets/index.html",
                                          "data-private/key"};
    const struct {
        json components;
        std::vector<std::string> gone;
        json audit;
    } cases[] = {
        {nullptr, {}, json::array()},
        {{"data_other"}, {"data/io-extensions/x.bin", "data/trends.db"}, {"data_other"}},
        {{"data_recipes", "data_recipes"}, {"data/recipes.sqlite"}, {"data_recipes"}},
        {{"data_auth_realms"},
         {"data/auth-realms/realm.db", "data/userdata.sqlite", "data/userdata.sqlite-wal"},
         {"data_auth_realms"}},
        {{"config", "data_certificates"}, {"config/items.json", "data/certs/a.pem"}, {"config", "data_certificates"}},
        {{"everything"},
         {"config/items.json", "data/auth-realms/realm.db", "data/userdata.sqlite", "data/userdata.sqlite-wal",
          "data/io-extensions/x.bin", "data/certs/a.pem", "data/data-recorders/r.sqlite", "data/recipes.sqlite",
          "data/trends.db"},
         {"assets", "config", "factory_config", "private_data", "data_auth_realms", "data_io_extensions",
          "data_certificates", "data_recorders", "data_recipes", "data_other"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        project_storage(root).create_layout();
        for (const auto& f : all) write(root / f, "x");
        host.loaded.insert("demo");
        host.records.clear();
        json data = {{"project_name", "demo"}};
        if (!c.components.is_null()) data["components"] = c.components;
        EXPECT_EQ(error_of(ask("project.reset", data)), "") << data;
        for (const auto& f : all) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
            EXPECT_EQ(fs::exists(root / f), !gone) << data << " " << f;
        }
        for (const char* area : {"assets", "config", "data", "data-private", "factory"})
            EXPECT_TRUE(fs::is_directory(root / area)) << area;
        EXPECT_FALSE(host.loaded.count("demo"));
        EXPECT_TRUE(host.busy.empty());
        ASSERT_EQ(host.records.size(), 1u);
        EXPECT_EQ(host.records[0].first, "reset");
        EXPECT_EQ(host.records[0].second, (json{{"version", 0u}, {"project_name", "demo"}, {"components", c.audit}}));
    }

    // Malformed parameters never reach the handler.
    for (const auto& [data, error] : std::vector<std::pair<json, std::string>>{
             {{{"project_name", "demo"}, {"components", {"Config"}}}, "lumo:kivo:api:generic:14"},
             {{{"project_name", "demo"}, {"components", "config"}}, "lumo:kivo:api:generic:14"},
             {{{"projectName", "demo"}}, "lumo:kivo:api:generic:13"}}) {
        host.loaded.insert("demo");
        EXPECT_EQ(error_of(ask("project.reset", data)), error) << data;
        EXPECT_TRUE(host.loaded.count("demo"));
    }

    // An older layout is unloaded and left alone.
    write(root / "config" / "items.json", "{}");
    fs::remove(root / "storage.json");
    host.records.clear();
    EXPECT_EQ(error_of(ask("project.reset", {{"project_name", "demo"}, {"components", {"everything"}}})),
              "lumo:kivo:api:project:7");
    EXPECT_FALSE(host.loaded.count("demo"));
    EXPECT_TRUE(fs::exists(root / "config" / "items.json"));
    EXPECT_TRUE(host.records.empty());
}

TEST_F(ProjectCommands, AutostartEntries) {
    host.config_file = tmp / "kivo.json";
    EXPECT_EQ(error_of(ask("project.autostart.add", {{"name", "b"}, {"path", "C:\\plants\\b"}})), "");
    EXPECT_EQ(error_of(ask("project.autostart.add", {{"name", "a"}})), "");
    EXPECT_EQ(error_of(ask("project.autostart.add", {{"name", "a"}, {"path", "/x"}})), "lumo:kivo:api:project:5");
    EXPECT_EQ(error_of(ask("project.autostart.add", {{"name", "A"}})), "");
    EXPECT_EQ(error_of(ask("project.autostart.add", {{"path", "/x"}})), "lumo:kivo:api:generic:13");

    // Stored order, forward slashes; the command line's entry never reaches the file.
    const auto file = json::parse(lumo::test::read_file(host.config_file));
    EXPECT_EQ(file["autostartProjects"].dump(),
              R"([{"name":"b","path":"C:/plants/b"},{"name":"a","path":null},{"name":"A","path":null}])");
    EXPECT_FALSE(fs::exists(tmp / "kivo.tmp"));
    EXPECT_EQ(ask("project.autostart.get", "b")["data"].dump(), R"({"name":"b","path":"C:/plants/b"})");
    EXPECT_EQ(error_of(ask("project.autostart.get", "cli")), "lumo:kivo:api:project:6");

    EXPECT_EQ(error_of(ask("project.autostart.set", {{"name", "b"}})), "");
    EXPECT_EQ(error_of(ask("project.autostart.set", {{"name", "zz"}})), "lumo:kivo:api:project:6");
    EXPECT_EQ(error_of(ask("project.autostart.del", "zz")), "lumo:kivo:api:project:6");
    ASSERT_EQ(host.records.size(), 4u);
    EXPECT_EQ(host.records[0].second.dump(), R"({"created_object":{"name":"b","path":"C:/plants/b"},"version":0})");
    EXPECT_EQ(host.records[3].second.dump(),
              R"({"new_object":{"name":"b","path":null},"old_object":{"name":"b","path":"C:/plants/b"},"version":0})");

    // Repeated names from a hand-edited file: get takes the first, del removes all with one record.
    host.file_entries.push_back({"a", fs::path("/second")});
    EXPECT_EQ(ask("project.autostart.get", "a")["data"]["path"], nullptr);
    EXPECT_EQ(error_of(ask("project.autostart.del", "a")), "");
    EXPECT_EQ(host.autostart_entries().size(), 2u);
    EXPECT_EQ(host.records.back().second.dump(), R"({"deleted_objects":[{"name":"a","path":null}],"version":0})");
}

TEST_F(ProjectCommands, AutostartListFiltersSortsAndPages) {
    host.file_entries = {{"beta", fs::path("/b")}, {"alpha", std::nullopt}, {"gamma", fs::path("/g")}};
    const auto names = [&](const json& parameters) {
        const auto frame = ask("project.autostart.list", parameters);
        if (!frame["data"].is_object()) return frame.dump();
        std::string out = std::to_string(frame["data"]["total_count"].get<int>()) + ":";
        for (const auto& p : frame["data"]["projects"]) out += p["name"].get<std::string>() + ",";
        return out;
    };
    const auto path_filter = [](const char* op, json value) {
        return json{
            {"clauses", {{{"column", "path"}, {"mode", "AND"}, {"clauses", {{{"operator", op}, {"value", value}}}}}}}};
    };
    EXPECT_EQ(names(json::object()), "3:beta,alpha,gamma,");
    EXPECT_EQ(names({{"limit", 0}}), "3:");
    EXPECT_EQ(names({{"offset", 3}}), "3:");
    EXPECT_EQ(names({{"offset", -2}, {"limit", 2}}), "3:beta,alpha,");
    EXPECT_EQ(names({{"limit", -1}}), "3:beta,alpha,");
    EXPECT_EQ(names({{"limit", -3}}), "3:");
    EXPECT_EQ(names({{"offset", 1}, {"limit", -1}}), "3:alpha,");
    EXPECT_EQ(names({{"filter", path_filter("=", nullptr)}}), "1:alpha,");
    EXPECT_EQ(names({{"filter", path_filter("!=", "x")}}), "3:beta,alpha,gamma,");
    EXPECT_EQ(
        names({{"filter",
                {{"clauses",
                  {{{"column", "name"}, {"mode", "AND"}, {"clauses", {{{"operator", "like"}, {"value", "%HA"}}}}}}}}}}),
        "1:alpha,");
    const json other = {{"column", "other"}, {"mode", "AND"}, {"clauses", {{{"operator", "="}, {"value", "x"}}}}};
    const json alpha = {{"column", "name"}, {"mode", "AND"}, {"clauses", {{{"operator", "="}, {"value", "alpha"}}}}};
    EXPECT_EQ(names({{"filter", {{"mode", "AND"}, {"clauses", {other, alpha}}}}}), "0:");
    EXPECT_EQ(names({{"filter", {{"mode", "OR"}, {"clauses", {other, alpha}}}}}), "1:alpha,");
    EXPECT_EQ(names({{"sort", {{{"column", "path"}, {"order", "ASC"}}}}}), "3:alpha,beta,gamma,");
    EXPECT_EQ(names({{"sort", {{{"column", "path"}, {"order", "DESC"}}}}}), "3:gamma,beta,alpha,");
    EXPECT_EQ(names({{"sort", {{{"column", "name"}, {"order", "DESC"}}}}, {"limit", 1}}), "3:gamma,");
}

TEST_F(ProjectCommands, ProjectConfiguration) {
    const auto root = host.dir / "demo";
    fs::create_directories(root);
    const auto get = [&] { return ask("projectconfig.get", nullptr, true); };
    EXPECT_EQ(get()["data"].dump(),
              R"({"default_item_access":{"admin":["read","write","lock"],"all":["read","write","lock"]},)"
              R"("local_ip":[],"metadata":null})");

    const struct {
        json data;
        std::string error;
        std::string after;  // "data" of the next get
    } cases[] = {
        {json::object(), "",
         R"({"default_item_access":{"admin":["read","write","lock"],"all":["read","write","lock"]},"local_ip":[],"metadata":null})"},
        {{{"default_item_access", {{"op", {"read", "write"}}, {"none", json::array()}}},
          {"local_ip", {"10.0.0.1", "fe80::1"}},
          {"metadata", {{"type", "app"}}}},
         "",
         R"({"default_item_access":{"op":["read","write"]},"local_ip":["10.0.0.1","fe80::1"],"metadata":{"type":"app"}})"},
        {{{"default_item_access", "admin:7, all:7"}},
         "lumo:kivo:api:generic:14",
         R"({"default_item_access":{"op":["read","write"]},"local_ip":["10.0.0.1","fe80::1"],"metadata":{"type":"app"}})"},
        {{{"local_ip", {"10.0.0.256"}}, {"default_item_access", json::object()}},
         "lumo:kivo:api:generic:14",
         R"({"default_item_access":{"op":["read","write"]},"local_ip":["10.0.0.1","fe80::1"],"metadata":{"type":"app"}})"},
        {{{"default_item_access", json::object()}, {"metadata", nullptr}},
         "",
         R"({"default_item_access":{},"local_ip":["10.0.0.1","fe80::1"],"metadata":{"type":"app"}})"},
    };
    int marks = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(ask("projectconfig.set", c.data, true)), c.error) << c.data;
        if (c.error.empty()) ++marks;
        EXPECT_EQ(host.configuration->marks, marks) << c.data;
        EXPECT_EQ(get()["data"].dump(), c.after) << c.data;
    }
    EXPECT_EQ(lumo::test::read_file(root / "velmo.json"), "{\n    \"type\": \"app\"\n}");
}

}  // namespace project_commands_test
