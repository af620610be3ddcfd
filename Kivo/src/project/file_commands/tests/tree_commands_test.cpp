#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/file_commands/file_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/test/temp_dir.hpp>

#include "file_commands_support.hpp"

namespace file_commands_test {

using namespace lumo::kivo;
using lumo::json;
namespace fs = std::filesystem;

using file_commands_support::plain_project;
using file_commands_support::write;

class FileCommands : public file_commands_support::assets_test {
protected:
    FileCommands() : assets_test(true) {}

    json ask(const std::string& cmd, const json& data) {
        auto client =
            std::make_shared<client_context>(project->manager, std::static_pointer_cast<client_project>(project));
        file_commands_support::log_in(*client);
        lumo::kivo::testing::fake_session session(client);
        session.receive(json{{"id", 1}, {"cmd", cmd}, {"data", data}}.dump());
        EXPECT_TRUE(session.wait_for_frames(1));
        return json::parse(session.frames().at(0));
    }
    // One text per item: "" for success, else "category:errc".
    static std::vector<std::string> items(const json& frame) {
        std::vector<std::string> out;
        EXPECT_TRUE(frame["error"].is_null()) << frame;
        for (const auto& e : frame["data"])
            out.push_back(e.is_null() ? ""
                                      : e["category"].get<std::string>() + ":" + std::to_string(e["errc"].get<int>()));
        return out;
    }
    static std::string one(const json& frame) {
        const auto all = items(frame);
        return all.size() == 1 ? all[0] : "(" + std::to_string(all.size()) + " items)";
    }
};

const std::string refused = "lumo:kivo:api:fs:2";

TEST(FilePaths, RootNamesAreRefusedAndTheRestStaysInTheArea) {
    const struct {
        const char* text;
        bool root_name;
        const char* resolved;  // below the area; "" is the area itself
    } rows[] = {
        {"C:/temp/x", true, ""},
        {"c:", true, ""},
        {"//server/share/x", true, ""},
        {"\\\\server\\x", true, ""},
        {"\\\\?\\C:\\x", true, ""},
        {"//?/", true, ""},
        {"//./dev", true, ""},
        {"/a/b", false, "a/b"},
        {"\\a\\b", false, "a/b"},
        {"///x", false, "x"},
        {"../x", false, "x"},
        {"a/../../b", false, "b"},
        {"", false, ""},
        {".", false, ""},
        {"..", false, ""},
        {"a/./b/../c", false, "a/c"},
        {"1:x", false, "1:x"},
    };
    const fs::path area = "/srv/p/assets";
    for (const auto& r : rows) {
        EXPECT_EQ(kivoshell3::fs::has_root_name(r.text), r.root_name) << r.text;
        if (r.root_name) continue;
        const auto resolved = kivoshell3::fs::resolve_in_area(area, r.text);
        const auto relative = resolved.lexically_relative(area).lexically_normal();
        EXPECT_EQ(relative == "." ? "" : relative.generic_string(), r.resolved) << r.text;
    }
    EXPECT_EQ(kivoshell3::fs::file_type("index.html"), "html");
    EXPECT_EQ(kivoshell3::fs::file_type("archive.tar.gz"), "gz");
    EXPECT_EQ(kivoshell3::fs::file_type("end."), "");
    EXPECT_EQ(kivoshell3::fs::file_type("README"), std::nullopt);
    EXPECT_EQ(kivoshell3::fs::file_type(".gitignore"), std::nullopt);
}

TEST_F(FileCommands, DeleteAndMakeDirectories) {
    write(assets / "x", "x");
    write(assets / "b", "b");
    write(assets / "tree" / "ro.txt", "read-only");
    ::chmod((assets / "tree" / "ro.txt").c_str(), 0444);
    write(tmp / "outside" / "keep.txt", "not in the area");
    fs::create_directory_symlink(tmp / "outside", assets / "tree" / "out");
    fs::create_directory_symlink(tmp / "outside", assets / "escape");

    EXPECT_EQ(items(ask("fs.del", json::array({"C:/temp/x", "//server/share/x", "\\\\?\\C:\\x", "", ".", ".."}))),
              std::vector<std::string>(6, refused));
    EXPECT_EQ(items(ask("fs.del", json::array({"../x", "a/../../b", "missing", "tree", "escape/keep.txt"}))),
              (std::vector<std::string>{"", "", "", "", refused}));
    EXPECT_FALSE(fs::exists(assets / "x"));
    EXPECT_FALSE(fs::exists(assets / "b"));
    EXPECT_FALSE(fs::exists(assets / "tree"));
    EXPECT_TRUE(fs::exists(tmp / "outside" / "keep.txt"));  // the link went, its target stayed
    EXPECT_TRUE(fs::exists(assets));
    EXPECT_EQ(items(ask("fs.del", json::array())), std::vector<std::string>{});

    EXPECT_EQ(one(ask("fs.mkdir", json::array({"a/b/c"}))), "");
    EXPECT_TRUE(fs::is_directory(assets / "a" / "b" / "c"));
    EXPECT_EQ(one(ask("fs.mkdir", json::array({"a/b/c"}))), "");
    write(assets / "f", "file");
    EXPECT_NE(one(ask("fs.mkdir", json::array({"f/g"}))), "");
    EXPECT_EQ(one(ask("fs.mkdir", json::array({"escape/new"}))), refused);
    EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));
    EXPECT_EQ(one(ask("fs.mkdir", json::array({"C:/new"}))), refused);
    EXPECT_EQ(file_commands_support::error_of(ask("fs.mkdir", json::array({"a", 5}))), "lumo:kivo:api:generic:14");
}

TEST_F(FileCommands, CopyAndMove) {
    write(assets / "a.txt", "a");
    write(assets / "b.txt", "b");
    fs::create_directories(assets / "dir");
    write(assets / "d" / "e" / "f.txt", "f");
    write(tmp / "secret.txt", "outside");
    fs::create_symlink(tmp / "secret.txt", assets / "secret-link");
    const auto copy = [&](json sources, const char* to) {
        return items(ask("fs.copy", json{{"source", std::move(sources)}, {"destination", to}}));
    };
    const auto exists = std::make_error_code(std::errc::file_exists);
    const auto exists_text = std::string(exists.category().name()) + ":" + std::to_string(exists.value());

    EXPECT_EQ(copy(json::array({"a.txt"}), "dir"), std::vector<std::string>{""});
    EXPECT_EQ(lumo::test::read_file(assets / "dir" / "a.txt"), "a");
    EXPECT_EQ(copy(json::array({"a.txt"}), "dir"), std::vector<std::string>{exists_text});
    EXPECT_EQ(copy(json::array({"d"}), "e"), std::vector<std::string>{""});
    EXPECT_EQ(lumo::test::read_file(assets / "e" / "e" / "f.txt"), "f");
    EXPECT_EQ(copy(json::array({"d"}), "e"), std::vector<std::string>{exists_text});
    EXPECT_EQ(copy(json::array({"a.txt"}), "a.txt"), std::vector<std::string>{exists_text});
    EXPECT_EQ(copy(json::array({"d"}), "d/e/inner"), std::vector<std::string>{refused});
    EXPECT_FALSE(fs::exists(assets / "d" / "e" / "inner"));
    EXPECT_EQ(copy(json::array({"secret-link", "", "C:/a.txt", "a.txt"}), "C:/out"),
              (std::vector<std::string>{refused, refused, refused, ""}));
    EXPECT_EQ(lumo::test::read_file(assets / "out"), "a");
    EXPECT_EQ(copy(json::array(), "x"), std::vector<std::string>{});
    EXPECT_EQ(file_commands_support::error_of(ask("fs.copy", json{{"source", "a.txt"}, {"destination", "x"}})),
              "lumo:kivo:api:generic:14");
    EXPECT_EQ(file_commands_support::error_of(ask("fs.copy", json{{"source", json::array()}})),
              "lumo:kivo:api:generic:13");

    const auto move = [&](json sources, const char* to) {
        return items(ask("fs.move", json{{"source", std::move(sources)}, {"destination", to}}));
    };
    EXPECT_EQ(move(json::array({"a.txt"}), "b.txt"), std::vector<std::string>{""});
    EXPECT_EQ(lumo::test::read_file(assets / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(assets / "a.txt"));
    EXPECT_EQ(move(json::array({"b.txt"}), "dir"), std::vector<std::string>{exists_text});
    EXPECT_TRUE(fs::exists(assets / "b.txt"));
    EXPECT_EQ(move(json::array({"missing", "..", "//host/x"}), "z"),
              (std::vector<std::string>{"generic:2", refused, refused}));
}

TEST_F(FileCommands, Listings) {
    write(assets / "index.html", "<html>");
    write(assets / "README", "r");
    write(assets / "end.", "e");
    write(assets / ".gitignore", "g");
    write(assets / ".git" / "HEAD", "h");
    write(assets / ".GIT" / "kept", "k");
    write(assets / "pages" / "node_modules" / "x.js", "x");
    write(assets / "pages" / ".states" / "s", "s");
    write(assets / "pages" / "p.css", "p");
    fs::last_write_time(assets / "README",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1))));
    write(tmp / "outside" / "o.txt", "o");
    fs::create_directory_symlink(tmp / "outside", assets / "pages" / "out");
    fs::create_directory_symlink(assets, assets / "pages" / "loop");

    const auto frame = ask("fs.ls", json::array({"C:/x", "", "missing", "README", "pages/out"}));
    ASSERT_TRUE(frame["error"].is_null()) << frame;
    const auto& data = frame["data"];
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0]["error"]["category"], "lumo:kivo:api:fs");
    EXPECT_TRUE(data[0]["listing"].is_null());
    EXPECT_EQ(data[2]["error"]["errc"], ENOENT);
    EXPECT_TRUE(data[2]["listing"].is_null());
    EXPECT_FALSE(data[3]["error"].is_null());  // a file is no directory
    EXPECT_EQ(data[4]["error"]["errc"], 2);    // the link leads out of the area
    ASSERT_TRUE(data[1]["error"].is_null()) << data[1];

    const auto& listing = data[1]["listing"];
    std::map<std::string, json> files, directories;
    for (const auto& f : listing["files"]) files[f["name"].get<std::string>()] = f;
    for (const auto& d : listing["directories"]) directories[d["name"].get<std::string>()] = d;
    EXPECT_EQ(files.size(), 4u) << listing;
    EXPECT_EQ(files["index.html"]["type"], "html");
    EXPECT_TRUE(files["README"]["type"].is_null());
    EXPECT_EQ(files["README"]["timestamp"], 10000000);
    EXPECT_EQ(files["end."]["type"], "");
    EXPECT_TRUE(files[".gitignore"]["type"].is_null());
    EXPECT_EQ(directories.size(), 2u) << listing;  // ".GIT" and "pages"
    ASSERT_TRUE(directories.count(".GIT"));
    const auto& pages = directories["pages"];
    ASSERT_EQ(pages["files"].size(), 1u) << pages;
    EXPECT_EQ(pages["files"][0]["name"], "p.css");
    // Links to directories are listed without their content: one leaves the area, the other loops.
    ASSERT_EQ(pages["directories"].size(), 2u) << pages;
    for (const auto& d : pages["directories"]) EXPECT_TRUE(d["files"].empty() && d["directories"].empty()) << d;

    fs::path deep = assets / "deep";
    for (int i = 0; i < kivoshell3::fs::max_listing_depth; ++i) deep /= "d";
    fs::create_directories(deep);
    const auto too_deep = ask("fs.ls", json::array({"deep"}));
    EXPECT_FALSE(too_deep["data"][0]["error"].is_null()) << too_deep;
    EXPECT_TRUE(too_deep["data"][0]["listing"].is_null());
    EXPECT_TRUE(ask("fs.ls", json::array({"deep/d"}))["data"][0]["error"].is_null());
}

}  // namespace file_commands_test
