#include <lumo/kivo/project_storage/project_storage.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <lumo/sqlite3pp/database.hpp>
#include <lumo/test/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using lumo::kivo::project_storage;
using lumo::kivo::storage_layout_version;

void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& file) {
    struct ::stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777u;
}

TEST(project_storage, new_directory_gets_layout_and_exact_metadata_text) {
    lumo::test::temp_dir dir;
    project_storage storage(dir / "demo");
    EXPECT_FALSE(storage.metadata());
    EXPECT_TRUE(storage.base_id().is_invalid());
    EXPECT_EQ(storage.detect_layout_version(), 0);  // does not exist yet

    storage.create_layout();
    for (const auto* area : {"assets", "factory", "config", "data", "data-private"})
        EXPECT_TRUE(fs::is_directory(dir / "demo" / area)) << area;
    ASSERT_TRUE(storage.metadata());
    const auto id = storage.base_id();
    EXPECT_FALSE(id.is_invalid());
    const auto expected = "{\n    \"baseId\": \"" + std::string(id.str().c_str()) +
                          "\",\n    \"dynamicAssets\": [],\n    \"layoutVersion\": 3,\n    \"version\": 0\n}";
    EXPECT_EQ(read(dir / "demo" / "storage.json"), expected);
    EXPECT_FALSE(fs::exists(dir / "demo" / "storage.json.tmp"));

    // A second layout keeps the lineage and rewrites the same text; a fresh object reads it back.
    storage.create_layout();
    EXPECT_EQ(read(dir / "demo" / "storage.json"), expected);
    project_storage again(dir / "demo");
    EXPECT_EQ(again.base_id(), id);
    EXPECT_EQ(again.detect_layout_version(), 3);
}

TEST(project_storage, rewrites_keep_the_file_mode_and_failures_are_reported) {
    lumo::test::temp_dir dir;
    project_storage storage(dir.path());
    EXPECT_THROW(storage.set_base_id(lumo::iosdk::v2::guid(1, 2)), std::logic_error);
    EXPECT_THROW(storage.save_metadata(), std::logic_error);
    EXPECT_FALSE(fs::exists(dir / "storage.json"));

    storage.create_layout();
    fs::permissions(dir / "storage.json", fs::perms(0600));
    const lumo::iosdk::v2::guid id(0x0123456789abcdefull, 0xfedcba9876543210ull);
    storage.set_base_id(id);
    EXPECT_EQ(mode_of(dir / "storage.json"), 0600u);
    EXPECT_NE(read(dir / "storage.json").find("\"baseId\": \"01234567-89ab-cdef-fedc-ba9876543210\""),
              std::string::npos);

    // A metadata write that cannot land (a directory sits where the file goes) is an error, and the object
    // keeps describing what is on disk.
    fs::remove(dir / "storage.json");
    write(dir / "storage.json" / "keep", "x");
    EXPECT_ANY_THROW(storage.set_base_id(lumo::iosdk::v2::guid(5, 6)));
    EXPECT_EQ(storage.base_id(), id);
    EXPECT_EQ(read(dir / "storage.json" / "keep"), "x");
}

struct metadata_case {
    const char* text;
    bool read;
    storage_layout_version layout = storage_layout_version::v3;
};

TEST(project_storage, metadata_reading_table) {
    const metadata_case cases[] = {
        {"{}", true},
        {"{\"layoutVersion\": 2, \"version\": 7}", true, storage_layout_version::v2},
        {"{\"layoutVersion\": 0} trailing text is not looked at", true, storage_layout_version::blank},
        {"{\"base_id\": \"not a guid at all\", \"other\": 1}", true},
        {"{\"baseId\": \"01234567-89ab-cdef-fedc-ba9876543210\"}", true},
        {"{\"baseId\": \"0123\"}", false},
        {"{\"baseId\": 5}", false},
        {"{\"layoutVersion\": \"v3\"}", false},
        {"{\"layoutVersion\": 4}", false},
        {"{\"layoutVersion\": -1}", false},
        {"{\"layoutVersion\": 3.0}", false},
        {"{\"version\": -1}", false},
        {"{\"version\": 1.5}", false},
        {"{\"dynamicAssets\": [1]}", false},
        {"{\"dynamicAssets\": \"a\"}", false},
        {"{\"dynamicAssets\": [\"\xc3\x28\"]}", false},
        {"{// comment\n}", false},
        {"[]", false},
        {"", false},
        {"{\"layoutVersion\": ", false},
    };
    lumo::test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(dir / "storage.json", c.text);
        const auto m = lumo::kivo::read_storage_metadata(dir / "storage.json");
        ASSERT_EQ(m.has_value(), c.read);
        if (m) {
            EXPECT_EQ(m->layout_version, c.layout);
        }
    }

    // Without "baseId" every read invents a new lineage.
    write(dir / "storage.json", "{}");
    EXPECT_NE(lumo::kivo::read_storage_metadata(dir / "storage.json")->base_id,
              lumo::kivo::read_storage_metadata(dir / "storage.json")->base_id);
}

TEST(project_storage, dynamic_assets_collapse_and_are_written_in_path_order) {
    lumo::test::temp_dir dir;
    write(dir / "storage.json",
          "{\"baseId\": \"01234567-89ab-cdef-fedc-ba9876543210\", \"dynamicAssets\": [\"z/b.txt\", \"a.txt\", "
          "\"z/b.txt\"], \"layoutVersion\": 3, \"version\": 9}");
    project_storage storage(dir.path());
    ASSERT_TRUE(storage.metadata());
    EXPECT_EQ(storage.metadata()->dynamic_assets.size(), 2u);
    storage.save_metadata();
    EXPECT_EQ(read(dir / "storage.json"),
              "{\n    \"baseId\": \"01234567-89ab-cdef-fedc-ba9876543210\",\n    \"dynamicAssets\": [\n        "
              "\"a.txt\",\n        \"z/b.txt\"\n    ],\n    \"layoutVersion\": 3,\n    \"version\": 9\n}");

    lumo::kivo::storage_driver_metadata bad;
    bad.layout_version = static_cast<storage_layout_version>(4);
    EXPECT_ANY_THROW(lumo::kivo::storage_metadata_text(bad));
}

TEST(project_storage, layout_detection_table) {
    struct layout_case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // path, content
        int expected;
    };
    const layout_case cases[] = {
        {"empty", {}, 0},
        {"v2 marker", {{".db/project.json", "{}"}}, 2},
        {"v1 marker", {{".db/project.sqlite", ""}}, 1},
        {"both markers", {{".db/project.json", "{}"}, {".db/project.sqlite", ""}}, 2},
        {"storage.json beside a marker", {{"storage.json", "{\"layoutVersion\": 3}"}, {".db/project.sqlite", ""}}, 3},
        {"unreadable storage.json beside a marker", {{"storage.json", "{"}, {".db/project.json", "{}"}}, -1},
        {"unrelated file", {{"notes.txt", "x"}}, -1},
    };
    lumo::test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = dir / c.name;
        fs::create_directories(root);
        for (const auto& [file, content] : c.files) write(root / file, content);
        // A storage object made before "storage.json" existed asks the disk; with metadata it answers itself.
        EXPECT_EQ(project_storage(root).detect_layout_version(), c.expected);
    }

    write(dir / "plain-file", "x");
    EXPECT_EQ(project_storage(dir / "plain-file").detect_layout_version(), -1);

    // Entries the caller ignores make a directory count as blank.
    const auto ignored = dir / "only-ignored";
    write(ignored / ".git" / "HEAD", "ref");
    const auto ignore_git = [](const fs::directory_entry& e, const fs::path& root) {
        return *e.path().lexically_relative(root).begin() == ".git";
    };
    EXPECT_EQ(project_storage(ignored).detect_layout_version(ignore_git), 0);
    EXPECT_EQ(project_storage(ignored).detect_layout_version(), -1);
}

TEST(project_storage, paths_never_leave_their_area) {
    const project_storage storage("/srv/projects/demo");
    const fs::path assets = "/srv/projects/demo/assets";
    const std::pair<const char*, fs::path> cases[] = {
        {"../../etc/x", assets / "etc/x"},   {"/etc/x", assets / "etc/x"}, {"C:/etc/x", assets / "etc/x"},
        {"x/../../etc/x", assets / "etc/x"}, {"a/../../b", assets / "b"},  {"..\\..\\etc\\x", assets / "etc/x"},
        {"a/./b//c", assets / "a/b/c"},
    };
    for (const auto& [rel, expected] : cases) {
        EXPECT_EQ(storage.resolve_asset_path(rel), expected) << rel;
    }
    for (const auto* rel : {"", ".", "..", "../.."}) {
        const auto p = storage.resolve_asset_path(rel);
        EXPECT_EQ(p.lexically_normal().parent_path(), fs::path("/srv/projects/demo")) << rel;
        EXPECT_TRUE(p == assets || p == fs::path("/srv/projects/demo/assets/")) << rel << " -> " << p;
    }
    EXPECT_EQ(storage.resolve_data_path("../../x.sqlite"), fs::path("/srv/projects/demo/data/x.sqlite"));
    EXPECT_EQ(storage.resolve_data_private_path("/certs/a"), fs::path("/srv/projects/demo/data-private/certs/a"));

    EXPECT_EQ(storage.database_file_path(0, "a.b"), fs::path("/srv/projects/demo/data/a.b.sqlite"));
    EXPECT_EQ(storage.database_file_path(0, "a/b"), fs::path("/srv/projects/demo/data/a/b.sqlite"));
    EXPECT_EQ(storage.database_file_path(0, "../../x"), fs::path("/srv/projects/demo/data/x.sqlite"));
    EXPECT_EQ(storage.database_file_path(1, "../../x"), fs::path("/srv/projects/demo/data/data-recorders/x.sqlite"));
    EXPECT_EQ(storage.database_file_path(3, "internal_hmi"),
              fs::path("/srv/projects/demo/data/data-recorders/internal_hmi.sqlite"));
}

TEST(project_storage, databases_open_create_and_remove) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir.path());
    try {
        storage.database_path(0, "recipes", false);
        ADD_FAILURE() << "opened a missing database";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "database does not exist");
    }
    EXPECT_FALSE(fs::exists(dir / "data"));

    EXPECT_TRUE(storage.database_path(0, "recipes", true).is_open());
    EXPECT_TRUE(fs::is_regular_file(dir / "data" / "recipes.sqlite"));
    EXPECT_TRUE(storage.database_path(0, "recipes", false).is_open());
    EXPECT_TRUE(storage.database_path(1, "internal_hmi", true).is_open());
    EXPECT_TRUE(fs::is_regular_file(dir / "data" / "data-recorders" / "internal_hmi.sqlite"));

    write(dir / "data" / "userdata.sqlite", "");
    write(dir / "data" / "userdata.sqlite-wal", "");
    write(dir / "data" / "userdata.sqlite-shm", "");
    storage.remove_database("userdata");
    EXPECT_FALSE(fs::exists(dir / "data" / "userdata.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "data" / "userdata.sqlite-wal"));
    EXPECT_FALSE(fs::exists(dir / "data" / "userdata.sqlite-shm"));

    // Without the database file its companions are left alone.
    write(dir / "data" / "other.sqlite-wal", "");
    storage.remove_database("other");
    EXPECT_TRUE(fs::exists(dir / "data" / "other.sqlite-wal"));
}

TEST(project_storage, copy_into_assets_creates_folders_and_never_overwrites) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir / "p");
    write(dir / "src" / "index.html", "<html/>");
    write(dir / "src" / "img" / "a.png", "png");
    storage.copy_into_assets(dir / "src", "web");
    EXPECT_EQ(read(dir / "p" / "assets" / "web" / "img" / "a.png"), "png");
    storage.copy_into_assets(dir / "src" / "index.html", "deep/er/index.html");
    EXPECT_EQ(read(dir / "p" / "assets" / "deep" / "er" / "index.html"), "<html/>");
    try {
        storage.copy_into_assets(dir / "src" / "index.html", "../../web/index.html");
        ADD_FAILURE() << "overwrote an existing asset";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("copy"), std::string::npos);
        EXPECT_EQ(e.path2(), dir / "p" / "assets" / "web" / "index.html");
    }
}

}  // namespace
