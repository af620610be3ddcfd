#include <lumo/kivo/project_storage/project_storage.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <lumo/test/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using lumo::kivo::project_storage;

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

TEST(config_files, read_falls_back_to_factory_and_write_goes_to_config) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir.path());  // no config area yet
    EXPECT_TRUE(storage.read_config_file("items").is_null());

    write(dir / "factory" / "items.json", "// factory items\n{\"a\": /* one */ 1}\n");
    EXPECT_EQ(storage.config_file_path("items", false), dir / "factory" / "items.json");
    EXPECT_EQ(storage.read_config_file("items"), lumo::json({{"a", 1}}));

    storage.write_config_file("items", lumo::json({{"b", {1, 2}}}));
    EXPECT_EQ(read(dir / "config" / "items.json"), "{\n    \"b\": [\n        1,\n        2\n    ]\n}\n");
    EXPECT_EQ(storage.config_file_path("items", false), dir / "config" / "items.json");
    EXPECT_EQ(storage.read_config_file("items"), lumo::json({{"b", {1, 2}}}));
    EXPECT_FALSE(fs::exists(dir / "config" / "items.json.tmp"));

    // Names stay inside the area; subdirectories are made.
    storage.write_config_file("../../sub/structures", lumo::json::array());
    EXPECT_TRUE(fs::is_regular_file(dir / "config" / "sub" / "structures.json"));

    write(dir / "config" / "two.json", "{} {}");
    EXPECT_THROW(storage.read_config_file("two"), lumo::json::parse_error);
}

TEST(config_files, rewrite_keeps_mode_and_a_failed_write_keeps_the_old_file) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir.path());
    storage.write_config_file("items", lumo::json({{"v", 1}}));
    fs::permissions(dir / "config" / "items.json", fs::perms(0640));
    storage.write_config_file("items", lumo::json({{"v", 2}}));
    struct ::stat st {};
    ASSERT_EQ(::stat((dir / "config" / "items.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0640u);

    // The temporary file cannot be made (a directory with content is in its place): the save fails with the
    // file's name and the previous content is still there in full.
    write(dir / "config" / "items.json.tmp" / "x", "x");
    try {
        storage.write_config_file("items", lumo::json({{"v", 3}}));
        ADD_FAILURE() << "write succeeded";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("error while writing to config file \"items\""), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(storage.read_config_file("items"), lumo::json({{"v", 2}}));

    // A file that exists but cannot be opened is an error, not a missing file.
    fs::create_directories(dir / "config" / "dir.json");
    EXPECT_ANY_THROW(storage.read_config_file("dir"));
    fs::create_directories(dir / "config" / "locked");
    write(dir / "config" / "locked" / "x.json", "{}");
    fs::permissions(dir / "config" / "locked" / "x.json", fs::perms::none);
    if (::access((dir / "config" / "locked" / "x.json").c_str(), R_OK) != 0) {  // root reads anything
        EXPECT_THROW(storage.read_config_file("locked/x"), std::system_error);
    }
}

TEST(config_files, velmo_json_round_trip) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir.path());
    EXPECT_TRUE(storage.read_velmo_json().is_null());
    const auto doc = lumo::json::parse(R"({"name": "Demo", "screens": [1, 2]})");
    storage.write_velmo_json(doc);
    EXPECT_EQ(read(dir / "velmo.json"),
              "{\n    \"name\": \"Demo\",\n    \"screens\": [\n        1,\n        2\n    ]\n}");
    EXPECT_EQ(storage.read_velmo_json(), doc);
    EXPECT_THROW(project_storage(dir / "missing").write_velmo_json(doc), std::system_error);
}

TEST(config_files, commit_to_factory) {
    lumo::test::temp_dir dir;
    {
        const project_storage storage(dir / "none");
        storage.copy_config_to_factory();
        EXPECT_FALSE(fs::exists(dir / "none"));
    }
    const project_storage storage(dir.path());
    write(dir / "config" / "project.json", "new project");
    write(dir / "config" / "items.json", "new items");
    write(dir / "factory" / "project.json", "old project");
    write(dir / "factory" / "recipes.json", "old recipes");
    write(dir / "factory.bak" / "stale.json", "left from a failed commit");
    storage.copy_config_to_factory();
    EXPECT_EQ(read(dir / "factory" / "project.json"), "new project");
    EXPECT_EQ(read(dir / "factory" / "items.json"), "new items");
    EXPECT_EQ(read(dir / "factory" / "recipes.json"), "old recipes");
    EXPECT_FALSE(fs::exists(dir / "factory" / "stale.json"));
    EXPECT_TRUE(fs::is_empty(dir / "config"));
    EXPECT_FALSE(fs::exists(dir / "factory.bak"));
}

TEST(config_files, failed_commit_restores_the_factory_files) {
    lumo::test::temp_dir dir;
    const project_storage storage(dir.path());
    write(dir / "config" / "a.json", "new a");
    write(dir / "config" / "b.json", "new b");
    write(dir / "config" / "sub" / "x.json", "x");  // a directory: its copy as a file fails
    write(dir / "factory" / "a.json", "old a");
    write(dir / "factory" / "b.json", "old b");
    EXPECT_THROW(storage.copy_config_to_factory(), fs::filesystem_error);
    EXPECT_EQ(read(dir / "factory" / "a.json"), "old a");
    EXPECT_EQ(read(dir / "factory" / "b.json"), "old b");
    EXPECT_EQ(read(dir / "config" / "a.json"), "new a");
    EXPECT_EQ(read(dir / "config" / "b.json"), "new b");
    EXPECT_FALSE(fs::exists(dir / "factory.bak"));
}

}  // namespace
