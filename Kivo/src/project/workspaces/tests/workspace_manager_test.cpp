#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sqlite3.h>
#include <lumo/kivo/project_errors/project_errors.hpp>

#include <lumo/sqlite3pp/database.hpp>

#include "workspace_support.hpp"

namespace workspace_test {

using namespace lumo::kivo;
using lumo::iosdk::v2::guid;
using namespace std::chrono_literals;

class WorkspaceManager : public ::testing::Test {
protected:
    void SetUp() override {
        host.dir = tmp / "projects";
        fs::create_directories(host.dir);
    }
    fs::path root() const { return host.dir / ".workspace"; }
    std::unique_ptr<workspace_manager> start() { return std::make_unique<workspace_manager>(host, root(), log.logger); }
    // A published project of the current layout with a little of everything.
    project_storage make_project(const std::string& name) {
        project_storage storage(host.dir / name);
        storage.create_layout();
        write(storage.assets_path() / "index.html", "<html>");
        write(storage.config_path() / "project.json", "{}");
        write(storage.data_private_path() / "secret.txt", "private");
        write(storage.root() / "velmo.json", R"({"type": "app"})");
        return project_storage(host.dir / name);
    }
    std::size_t entries(const fs::path& dir) const {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }

    lumo::test::temp_dir tmp;
    fake_host host;
    captured_log log;
};

TEST_F(WorkspaceManager, NewWorkspaceLifecycle) {
    auto manager = start();
    EXPECT_EQ(log.str(), "");  // no root yet: silent, no workspaces

    std::error_code error;
    guid id;
    {
        auto handle = manager->create("plant", "plant",
                                      workspace_manager::new_layout | workspace_manager::load_as_project, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(handle);
        const auto info = handle.info();
        id = info.guid;
        EXPECT_TRUE(info.in_use);
        EXPECT_FALSE(info.incomplete);
        EXPECT_EQ(info.app_name, "plant");
        EXPECT_EQ(info.publish_path, "plant");
        // Held: a look-up does not hand it out.
        EXPECT_FALSE(manager->find(id));
        EXPECT_TRUE(host.is_project_loaded(std::string(id.str())));
        EXPECT_EQ(project_storage(manager->workspace_directory(handle)).detect_layout_version(), 3);
    }
    auto found = manager->find(id);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found.info().in_use);
    EXPECT_EQ(manager->find_by_app_name("plant").guid, id);

    // The info file, as written.
    const auto text = lumo::test::read_file(root() / (std::string(id.str()) + ".json"));
    const auto document = lumo::json::parse(text);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(document["app_name"], "plant");
    EXPECT_EQ(document["incomplete"], false);
    EXPECT_EQ(document.size(), 6u);
    EXPECT_EQ(from_ticks(document["created"].get<std::int64_t>()), found.info().created);

    // A second workspace of the same application, an existing project folder and bad names are refused, and leave
    // nothing behind.
    const auto before = entries(root());
    EXPECT_FALSE(manager->create("plant", "plant2", workspace_manager::new_layout, error));
    EXPECT_EQ(error, make_error_code(workspace_errc::already_loaded));
    fs::create_directories(host.dir / "taken");
    EXPECT_FALSE(manager->create("taken", "taken", workspace_manager::new_layout, error));
    EXPECT_EQ(error, make_error_code(workspace_errc::already_exists));
    for (const char* name : {"a/b", "a\\b", "<x", "x>", "c:x", ""}) {
        EXPECT_FALSE(manager->create(name, name, workspace_manager::new_layout, error)) << name;
        EXPECT_EQ(error, make_error_code(project_errc::invalid_name)) << name;
    }
    EXPECT_EQ(entries(root()), before);

    // Discarding: not while another handle holds it, then for good.
    {
        auto held = manager->acquire(id);
        ASSERT_TRUE(held);
        manager->discard(id, error);
        EXPECT_EQ(error, make_error_code(workspace_errc::not_found));
    }
    manager->discard(id, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(found.info().guid, guid());  // the erased record is no longer reachable
    found.reset();
    EXPECT_EQ(entries(root()), 0u);
    EXPECT_FALSE(host.is_project_loaded(std::string(id.str())));
    manager->discard(id, error);
    EXPECT_EQ(error, make_error_code(workspace_errc::not_found));
    EXPECT_EQ(make_error_code(workspace_errc::guid_mismatch).message(), "(unknown error)");
}

TEST_F(WorkspaceManager, OpenCopiesTheProjectAndFailuresLeaveNothing) {
    auto project = make_project("plant");
    write(project.root() / ".velmoignore", "*.bak\n");
    write(project.assets_path() / "old.bak", "skip me");
    write(tmp / "outside.txt", "not part of the project");
    fs::create_symlink(tmp / "outside.txt", project.assets_path() / "link.txt");
    host.loaded.insert("plant");
    auto manager = start();

    std::error_code error;
    auto handle = manager->open("plant", error);
    ASSERT_FALSE(error) << error.message();
    const auto dir = manager->workspace_directory(handle);
    EXPECT_EQ(lumo::test::read_file(dir / "assets" / "index.html"), "<html>");
    EXPECT_TRUE(fs::exists(dir / "velmo.json"));
    EXPECT_FALSE(fs::exists(dir / "assets" / "old.bak"));
    EXPECT_FALSE(fs::exists(dir / "data-private" / "secret.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "assets" / "link.txt")));
    EXPECT_FALSE(host.is_project_loaded("plant"));  // the published project was unloaded for the copy
    EXPECT_TRUE(host.is_project_loaded(std::string(handle.guid().str())));
    EXPECT_FALSE(handle.info().incomplete);
    handle.reset();
    EXPECT_EQ(entries(root()), 2u);  // kept: its info file and directory

    // A project that is not there, and a load that fails, remove the new workspace again.
    EXPECT_FALSE(manager->open("missing", error));
    EXPECT_EQ(error, make_error_code(workspace_errc::not_found));
    make_project("other");
    host.load_failure = make_error_code(project_errc::exception);
    EXPECT_FALSE(manager->open("other", error));
    EXPECT_EQ(error, make_error_code(project_errc::exception));
    EXPECT_EQ(entries(root()), 2u);
}

TEST_F(WorkspaceManager, RecoverLoadsTheWorkspaceAndHoldsIt) {
    auto manager = start();
    std::error_code error;
    guid complete;
    {
        auto a = manager->create("a", "a", workspace_manager::new_layout, error);
        ASSERT_FALSE(error);
        complete = a.guid();
    }
    const auto before = manager->find(complete).info().accessed;
    std::this_thread::sleep_for(2ms);
    auto recovered = manager->recover(complete, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(host.is_project_loaded(std::string(complete.str())));
    EXPECT_GT(recovered.info().accessed, before);
    // Held by the recovery: neither a look-up nor a second recovery gets it.
    EXPECT_FALSE(manager->find(complete));
    EXPECT_FALSE(manager->recover(complete, error));
    EXPECT_EQ(error, make_error_code(workspace_errc::not_found));
    recovered.reset();
    EXPECT_TRUE(manager->find(complete));

    // A workspace whose content never arrived goes when its handle does.
    guid incomplete;
    {
        auto b = manager->create("b", "b", 0, error);
        ASSERT_FALSE(error);
        incomplete = b.guid();
        EXPECT_FALSE(manager->recover(incomplete, error));
        EXPECT_EQ(error, make_error_code(workspace_errc::not_found));
    }
    EXPECT_FALSE(fs::exists(manager->workspace_directory(incomplete)));
    EXPECT_FALSE(manager->find(incomplete));
}

// One row per entry of the workspaces root found at start: what stays on disk and in the index.
TEST_F(WorkspaceManager, StartUpRemovesWhatIsStale) {
    const auto now = std::chrono::system_clock::now();
    struct row {
        const char* what;
        std::chrono::system_clock::duration age;
        bool incomplete;
        bool with_directory;
        bool with_info;
        bool directory_stays;
        bool info_stays;
        bool registered;
    };
    const row rows[] = {
        {"fresh", 1h, false, true, true, true, true, true},
        {"29 days", 29 * 24h, false, true, true, true, true, true},
        {"31 days", 31 * 24h, false, true, true, false, false, false},
        {"incomplete", 1h, true, true, true, false, false, false},
        {"directory missing", 1h, false, false, true, false, false, true},
        {"info missing", 1h, false, true, false, false, false, false},
    };
    fs::create_directories(root());
    std::vector<guid> ids;
    for (const auto& r : rows) {
        workspace_info info;
        info.guid = guid::make_random();
        info.app_name = r.what;
        info.publish_path = "x\\y";
        info.created = info.accessed = now - r.age;
        info.incomplete = r.incomplete;
        const auto text = std::string(info.guid.str());
        if (r.with_info) write(root() / (text + ".json"), workspace_info_json(info).dump(4) + "\n");
        if (r.with_directory) fs::create_directories(root() / text / "assets");
        ids.push_back(info.guid);
    }
    // An info file naming another GUID, one without a key, a stray file and a link.
    workspace_info wrong;
    wrong.guid = guid::make_random();
    const auto mismatched = std::string(guid::make_random().str());
    write(root() / (mismatched + ".json"), workspace_info_json(wrong).dump(4));
    fs::create_directories(root() / mismatched);
    auto partial = workspace_info_json(wrong);
    partial.erase("accessed");
    write(root() / (std::string(wrong.guid.str()) + ".json"), partial.dump());
    write(root() / "notes.txt", "x");
    fs::create_directory_symlink(tmp.path(), root() / std::string(guid::make_random().str()));

    auto manager = start();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto text = std::string(ids[i].str());
        EXPECT_EQ(fs::exists(root() / text), rows[i].directory_stays) << rows[i].what;
        EXPECT_EQ(fs::exists(root() / (text + ".json")), rows[i].info_stays) << rows[i].what;
        EXPECT_EQ(static_cast<bool>(manager->find(ids[i])), rows[i].registered) << rows[i].what;
    }
    EXPECT_EQ(manager->find(ids[0]).info().publish_path, "x/y");
    EXPECT_EQ(entries(root()), 4u);  // the two kept workspaces
    EXPECT_TRUE(fs::exists(tmp.path()));
    const auto lines = log.str();
    EXPECT_NE(lines.find("what(): GUID mismatch"), std::string::npos) << lines;
    EXPECT_NE(lines.find("missing key \"accessed\""), std::string::npos) << lines;
}

TEST_F(WorkspaceManager, SaveChecksTheTargetAndPublishesComponents) {
    auto published = make_project("plant");
    write(published.assets_path() / "gone.txt", "removed by the save");
    auto manager = start();
    std::error_code error;
    auto handle = manager->open("plant", error);
    ASSERT_FALSE(error) << error.message();
    const auto ws = project_storage(manager->workspace_directory(handle));
    write(ws.assets_path() / "new.txt", "added in the workspace");
    fs::remove(ws.assets_path() / "gone.txt");
    write(ws.config_path() / "project.json", R"({"changed": true})");
    fs::create_directories(ws.data_private_path());
    write(ws.data_private_path() / "secret.txt", "workspace private");

    workspace_manager::save_options options;
    options.client_endpoint = "127.0.0.1:4000";
    manager->save(handle, options, error);
    EXPECT_EQ(error, make_error_code(workspace_errc::already_exists));
    options.overwrite = true;
    project_storage(host.dir / "plant").set_base_id(guid::make_random());
    manager->save(handle, options, error);
    EXPECT_EQ(error, make_error_code(workspace_errc::base_guid_mismatch));
    options.allow_base_guid_mismatch = true;
    host.loaded.insert("plant");
    host.unloads.clear();
    manager->save(handle, options, error);
    ASSERT_FALSE(error) << error.message();

    const project_storage after(host.dir / "plant");
    EXPECT_EQ(lumo::test::read_file(after.assets_path() / "new.txt"), "added in the workspace");
    EXPECT_FALSE(fs::exists(after.assets_path() / "gone.txt"));
    EXPECT_EQ(lumo::test::read_file(after.config_path() / "project.json"), R"({"changed": true})");
    EXPECT_EQ(lumo::test::read_file(after.data_private_path() / "secret.txt"), "private");  // not everything_safe
    EXPECT_EQ(after.base_id(), ws.base_id());
    ASSERT_TRUE(after.manifest().has_value());
    EXPECT_TRUE(after.manifest()->files.count("new.txt"));
    EXPECT_FALSE(fs::exists(host.dir / "plant" / "assets.bak"));
    EXPECT_FALSE(fs::exists(host.dir / "plant" / "assets.new"));
    // Both projects were unloaded; the workspace's own comes back, the published one does not.
    EXPECT_FALSE(host.is_project_loaded("plant"));
    EXPECT_TRUE(host.is_project_loaded(std::string(handle.guid().str())));
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].type, "project");
    EXPECT_EQ(host.records[0].sub_type, "publish");
    EXPECT_EQ(host.records[0].endpoint, "127.0.0.1:4000");
    EXPECT_EQ(host.records[0].data.dump(),
              R"({"components":["assets","config","factory_config","data_auth_realms","data_io_extensions",)"
              R"("data_certificates","data_recorders","data_recipes","data_other"],"version":0})");

    // Saving under another name lays out a new project; an empty name would be the projects directory itself.
    manager->save(handle.info(), "copy", workspace_manager::save_options{}, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(project_storage(host.dir / "copy").base_id(), ws.base_id());
    EXPECT_TRUE(fs::exists(host.dir / "copy" / "assets" / "new.txt"));
    manager->save(handle.info(), "", workspace_manager::save_options{}, error);
    EXPECT_EQ(error, make_error_code(project_errc::invalid_name));

    // A directory that is no project: its lineage cannot match, and nothing is written into it.
    write(host.dir / "notes" / "todo.txt", "mine");
    workspace_manager::save_options onto;
    onto.overwrite = true;
    manager->save(handle.info(), "notes", onto, error);
    EXPECT_EQ(error, make_error_code(workspace_errc::base_guid_mismatch));
    onto.allow_base_guid_mismatch = true;
    manager->save(handle.info(), "notes", onto, error);
    EXPECT_EQ(error, make_error_code(workspace_errc::unsupported_storage_layout));
    EXPECT_EQ(entries(host.dir / "notes"), 1u);
}

TEST_F(WorkspaceManager, AFailingComponentCopyLeavesThePublishedPartInPlace) {
    auto published = make_project("plant");
    auto manager = start();
    std::error_code error;
    auto handle = manager->open("plant", error);
    ASSERT_FALSE(error);
    const auto ws = project_storage(manager->workspace_directory(handle));
    write(ws.assets_path() / "a.txt", "new");
    // A pipe cannot be copied as a file.
    ASSERT_EQ(::mkfifo((ws.assets_path() / "pipe").c_str(), 0600), 0);
    workspace_manager::save_options options;
    options.overwrite = true;
    manager->save(handle, options, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(lumo::test::read_file(host.dir / "plant" / "assets" / "index.html"), "<html>");
    EXPECT_FALSE(fs::exists(host.dir / "plant" / "assets" / "a.txt"));
    EXPECT_FALSE(fs::exists(host.dir / "plant" / "assets.new"));
    EXPECT_FALSE(fs::exists(host.dir / "plant" / "assets.bak"));
}

TEST_F(WorkspaceManager, CloseKeepsTheTargetsBaseAndRemovesTheWorkspace) {
    auto published = make_project("plant");
    auto manager = start();
    std::error_code error;
    auto handle = manager->open("plant", error);
    ASSERT_FALSE(error);
    const auto id = handle.guid();
    const auto base = guid::make_random();
    project_storage(host.dir / "plant").set_base_id(base);
    write(manager->workspace_directory(handle) / "assets" / "closed.txt", "x");
    manager->close(handle, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_FALSE(handle);
    EXPECT_FALSE(manager->find(id));
    EXPECT_FALSE(fs::exists(manager->workspace_directory(id)));
    EXPECT_EQ(entries(root()), 0u);
    EXPECT_EQ(project_storage(host.dir / "plant").base_id(), base);
    EXPECT_TRUE(fs::exists(host.dir / "plant" / "assets" / "closed.txt"));
    EXPECT_FALSE(host.is_project_loaded(std::string(id.str())));
}

// Components from the workspace W into the target T, by bit.
TEST_F(WorkspaceManager, ExportCopiesTheChosenComponents) {
    auto manager = start();
    project_storage w(tmp / "w");
    w.create_layout();
    write(w.assets_path() / "a.txt", "asset");
    write(w.data_path() / "other.txt", "new");
    write(w.data_path() / "extra.sqlite-wal", "side file");
    write(w.data_path() / "extra.sqlite-shm", "side file");
    write(w.data_path() / "userdata-notes.txt", "a stem of its own");
    write(w.data_path() / "recipes.txt", "named entry: left to data_recipes");
    {
        std::error_code ec;
        auto db = lumo::sqlite3pp::database::open_read_write(w.data_path() / "extra.sqlite", ec);
        ASSERT_FALSE(ec);
        ASSERT_EQ(sqlite3_exec(db.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (42);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    project_storage(tmp / "t").create_layout();
    write(tmp / "t" / "data" / "other.txt", "old");
    write(tmp / "t" / "data" / "kept.txt", "only in the target");

    const project_storage t(tmp / "t");
    std::error_code error;
    manager->export_components(
        w, t, workspace_component_set::from_bits(static_cast<std::uint32_t>(workspace_components::data_other) | 1024u),
        false, std::nullopt, ignore_patterns(), error);
    ASSERT_FALSE(error) << error.message() << log.str();
    EXPECT_NE(log.str().find("Invalid component value in component bitset: 0x00000400"), std::string::npos);
    EXPECT_EQ(lumo::test::read_file(tmp / "t" / "data" / "other.txt"), "new");
    EXPECT_EQ(lumo::test::read_file(tmp / "t" / "data" / "kept.txt"), "only in the target");
    EXPECT_TRUE(fs::exists(tmp / "t" / "data" / "userdata-notes.txt"));
    EXPECT_FALSE(fs::exists(tmp / "t" / "data" / "recipes.txt"));
    EXPECT_FALSE(fs::exists(tmp / "t" / "data" / "extra.sqlite-wal"));
    EXPECT_FALSE(fs::exists(tmp / "t" / "data" / "extra.sqlite-shm"));
    EXPECT_FALSE(fs::exists(tmp / "t" / "assets" / "a.txt"));
    {
        std::error_code ec;
        auto db = lumo::sqlite3pp::database::open_read_write(tmp / "t" / "data" / "extra.sqlite", ec);
        ASSERT_FALSE(ec);
        std::string value;
        const auto read = [](void* out, int, char** columns, char**) {
            *static_cast<std::string*>(out) = columns[0];
            return 0;
        };
        ASSERT_EQ(sqlite3_exec(db.handle(), "SELECT x FROM t", read, &value, nullptr), SQLITE_OK);
        EXPECT_EQ(value, "42");
    }
    // The manifest is rewritten; no endpoint, no record.
    EXPECT_TRUE(fs::exists(tmp / "t" / "assets.manifest.json"));
    EXPECT_TRUE(host.records.empty());

    // Nothing chosen still lays out a blank target, merges the configuration and writes the record.
    write(tmp / "u" / "config" / "project.json", "{}");
    fs::remove_all(tmp / "u");
    manager->export_components(w, project_storage(tmp / "u"), {}, true, std::string("[::1]:1"), ignore_patterns(),
                               error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(project_storage(tmp / "u").detect_layout_version(), 3);
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].data.dump(), R"({"components":[],"version":0})");

    // A directory that is no project is not written into.
    write(tmp / "v" / "random.txt", "x");
    manager->export_components(w, project_storage(tmp / "v"), workspace_components::assets, false, std::nullopt,
                               ignore_patterns(), error);
    EXPECT_EQ(error, make_error_code(workspace_errc::unsupported_storage_layout));
}

TEST_F(WorkspaceManager, BlankProjectFolderIsLaidOutThroughATemporaryWorkspace) {
    auto manager = start();
    upgrade_blank_project_storage(*manager, host.dir / "fresh");
    EXPECT_EQ(project_storage(host.dir / "fresh").detect_layout_version(), 3);
    EXPECT_TRUE(fs::exists(host.dir / "fresh" / "assets.manifest.json"));
    EXPECT_EQ(entries(root()), 0u);
    write(host.dir / "odd" / "x.txt", "no project");
    EXPECT_THROW(upgrade_blank_project_storage(*manager, host.dir / "odd"), std::runtime_error);
}

TEST_F(WorkspaceManager, ConcurrentAcquisitionsAreExclusive) {
    auto manager = start();
    std::error_code error;
    guid id;
    {
        auto handle = manager->create("shared", "shared", workspace_manager::new_layout, error);
        ASSERT_FALSE(error);
        id = handle.guid();
    }
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (auto held = manager->acquire(id)) {
                    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
                    (void)held.info();
                    ++taken;
                    holders.fetch_sub(1);
                }
                (void)manager->find(id).info();
                (void)manager->find_by_app_name("shared");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_TRUE(manager->find(id));  // every release gave it back
}

}  // namespace workspace_test
