#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/file_commands/file_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/encoding/base64.hpp>

#include "file_commands_support.hpp"

namespace open_file_commands_test {

using namespace lumo::kivo;
using lumo::json;
namespace fs = std::filesystem;

using file_commands_support::error_of;
using file_commands_support::plain_project;
using file_commands_support::write;

std::string decode(const std::string& text) { return text.empty() ? std::string() : lumo::utils::base64_decode(text); }

// One connected client: its requests run one after the other and each answer is collected until its last frame.
class client {
public:
    explicit client(const std::shared_ptr<plain_project>& project)
        : context_(
              std::make_shared<client_context>(project->manager, std::static_pointer_cast<client_project>(project))),
          session_((file_commands_support::log_in(*context_), context_)) {}

    std::vector<json> ask(const std::string& cmd, const json& data) {
        const auto first = session_.frame_count();
        session_.receive(json{{"id", ++id_}, {"cmd", cmd}, {"data", data}}.dump());
        std::vector<json> out;
        for (std::size_t n = first + 1; n < first + 100; ++n) {
            if (!session_.wait_for_frames(n)) break;
            out.push_back(json::parse(session_.frames().at(n - 1)));
            if (!out.back()["fragmented"].get<bool>()) break;
        }
        return out;
    }
    json one(const std::string& cmd, const json& data) {
        auto frames = ask(cmd, data);
        EXPECT_EQ(frames.size(), 1u) << cmd;
        return frames.empty() ? json() : frames.front();
    }
    std::uint64_t open(const json& parameter) {
        const auto frame = one("fs.open", parameter);
        EXPECT_TRUE(frame["error"].is_null()) << frame;
        return frame["data"].get<std::uint64_t>();
    }
    // The decoded bytes of a whole read, and the size of each fragment.
    std::string read(std::uint64_t id, json count, std::vector<std::size_t>* sizes = nullptr) {
        json parameter{{"file_id", id}};
        if (!count.is_discarded()) parameter["count"] = count;
        std::string bytes;
        for (const auto& f : ask("fs.read", parameter)) {
            EXPECT_TRUE(f["error"].is_null()) << f;
            const auto chunk = decode(f["data"].get<std::string>());
            if (sizes) sizes->push_back(chunk.size());
            bytes += chunk;
        }
        return bytes;
    }

private:
    std::shared_ptr<client_context> context_;
    lumo::kivo::testing::fake_session session_;
    int id_ = 0;
};

class OpenFiles : public file_commands_support::assets_test {
protected:
    OpenFiles() : assets_test(false) {}
};

const json no_count = json(json::value_t::discarded);

// One row: whether the file exists beforehand ("old" in it), the modes, the answer, what the file holds afterwards.
TEST_F(OpenFiles, OpenModes) {
    const struct {
        bool exists;
        json modes;
        const char* error;
        const char* content;  // nullptr: no file
    } rows[] = {
        {false, nullptr, "", ""},
        {true, nullptr, "", "old"},
        {false, json::array({"in"}), "generic:2", nullptr},
        {false, json::array({"in", "out"}), "generic:2", nullptr},
        {true, json::array({"out"}), "", ""},
        {false, json::array({"out", "trunc"}), "", ""},
        {true, json::array({"app"}), "", "old"},
        {true, json::array({"in", "out", "trunc"}), "", ""},
        {true, json::array({"trunc"}), "generic:22", "old"},
        {true, json::array({"ate"}), "generic:22", "old"},
        {true, json::array({"in", "trunc"}), "generic:22", "old"},
        {true, json::array({"in", "in", "binary"}), "", "old"},
    };
    client c(project);
    int n = 0;
    for (const auto& r : rows) {
        const auto name = "f" + std::to_string(n++) + ".bin";
        if (r.exists) write(assets / name, "old");
        json parameter{{"path", name}};
        if (!r.modes.is_null()) parameter["open_mode"] = r.modes;
        const auto frame = c.one("fs.open", parameter);
        EXPECT_EQ(error_of(frame), r.error) << r.modes;
        EXPECT_EQ(frame["data"].get<std::uint64_t>() != 0, std::string(r.error).empty()) << r.modes;
        if (!r.content)
            EXPECT_FALSE(fs::exists(assets / name)) << r.modes;
        else
            EXPECT_EQ(lumo::test::read_file(assets / name), r.content) << r.modes;
    }
    EXPECT_EQ(error_of(c.one("fs.open", json{{"path", "x"}, {"open_mode", json::array({"In"})}})),
              "lumo:kivo:api:generic:14");
    EXPECT_EQ(error_of(c.one("fs.open", json{{"path", "x"}, {"openMode", json::array({"in"})}})), "");
}

TEST_F(OpenFiles, PathsAndParentDirectories) {
    write(assets / "a.txt", "a");
    write(tmp / "outside.txt", "secret");
    fs::create_symlink(tmp / "outside.txt", assets / "link.txt");
    client c(project);
    for (const char* path : {"C:/x", "//server/share/x", "//?/C:/x", "link.txt"})
        EXPECT_EQ(error_of(c.one("fs.open", json{{"path", path}})), "lumo:kivo:api:fs:2") << path;
    const auto id = c.open(json{{"path", "/a.txt"}, {"open_mode", json::array({"in"})}});
    EXPECT_EQ(c.read(id, no_count), "a");

    EXPECT_EQ(error_of(c.one("fs.open", json{{"path", "new/x"}, {"force", true}, {"open_mode", json::array({"in"})}})),
              "generic:2");
    EXPECT_FALSE(fs::exists(assets / "new"));
    c.open(json{{"path", "new/x"}, {"force", true}, {"open_mode", json::array({"out"})}});
    c.open(json{{"path", "other/deeper/y"}, {"force", true}});
    EXPECT_TRUE(fs::exists(assets / "new" / "x"));
    EXPECT_TRUE(fs::exists(assets / "other" / "deeper" / "y"));
}

TEST_F(OpenFiles, ReadsInFragments) {
    std::string content(10000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write(assets / "big.bin", content);
    client c(project);
    const auto id = c.open(json{{"path", "big.bin"}, {"open_mode", json::array({"in"})}});
    std::vector<std::size_t> sizes;
    EXPECT_EQ(c.read(id, no_count, &sizes), content);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
    sizes.clear();
    EXPECT_EQ(c.read(id, no_count, &sizes), "");  // at the end: one empty last fragment
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0}));

    EXPECT_EQ(c.one("fs.seek", json{{"file_id", id}, {"offset", 9990}, {"type", "in"}, {"seek_dir", "beg"}})["data"],
              10000);
    sizes.clear();
    EXPECT_EQ(c.read(id, 100, &sizes), content.substr(9990));  // more asked than left: the rest, then an empty end
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 0}));
    c.one("fs.seek", json{{"file_id", id}, {"offset", 0}, {"type", "both"}, {"seek_dir", "beg"}});
    sizes.clear();
    EXPECT_EQ(c.read(id, 0, &sizes), "");
    EXPECT_EQ(c.read(id, nullptr), content);  // a null count reads to the end
}

TEST_F(OpenFiles, SeekWriteAndClose) {
    client c(project);
    // A file created by the default procedure is written but not read through its handle.
    const auto created = c.open(json{{"path", "made.txt"}});
    EXPECT_EQ(c.read(created, no_count), "");
    EXPECT_EQ(error_of(c.one("fs.write", json{{"file_id", created}, {"data", "aGVsbG8="}})), "");
    EXPECT_EQ(error_of(c.one("fs.close", created)), "");
    EXPECT_EQ(lumo::test::read_file(assets / "made.txt"), "hello");

    write(assets / "s.txt", "0123456789abcdefghij");
    const auto id = c.open(json{{"path", "s.txt"}, {"open_mode", json::array({"in", "out"})}});
    const auto seek = [&](json p) {
        p["file_id"] = id;
        return c.one("fs.seek", p);
    };
    EXPECT_EQ(seek(json{{"offset", 5}, {"type", "in"}, {"seek_dir", "beg"}})["data"], 0);
    EXPECT_EQ(seek(json{{"offset", 10}, {"type", "both"}, {"seek_dir", "cur"}})["data"], -1);
    EXPECT_EQ(seek(json{{"offset", 0}, {"type", "out"}})["data"], 15);
    const auto before_start = seek(json{{"offset", -100}, {"type", "in"}});
    EXPECT_EQ(error_of(before_start), "generic:22");
    EXPECT_EQ(before_start["data"], 15);
    EXPECT_EQ(error_of(seek(json{{"offset", 0}})), "lumo:kivo:api:generic:13");
    // One position for reading and writing.
    EXPECT_EQ(error_of(c.one("fs.write", json{{"file_id", id}, {"data", "WFla"}})), "");  // "XYZ" at 15
    EXPECT_EQ(c.read(id, 2), "ij");
    EXPECT_EQ(error_of(c.one("fs.write", json{{"file_id", id}, {"data", ""}})), "lumo:kivo:api:generic:1");
    EXPECT_EQ(error_of(c.one("fs.write", json{{"file_id", id}, {"data", "WFl"}})), "lumo:kivo:api:generic:1");
    EXPECT_EQ(error_of(c.one("fs.write", json{{"fileId", id}, {"data", "WFla"}})), "lumo:kivo:api:generic:13");
    EXPECT_EQ(error_of(c.one("fs.close", id)), "");
    EXPECT_EQ(lumo::test::read_file(assets / "s.txt"), "0123456789abcdeXYZij");

    write(assets / "r.txt", "read only");
    const auto ro = c.open(json{{"path", "r.txt"}, {"open_mode", json::array({"in"})}});
    EXPECT_EQ(error_of(c.one("fs.write", json{{"file_id", ro}, {"data", "WFla"}})).rfind("generic:", 0), 0u);
    EXPECT_EQ(c.read(ro, no_count), "read only");  // the failed write leaves the handle usable
}

TEST_F(OpenFiles, HandlesBelongToTheirClient) {
    write(assets / "a.txt", "a");
    client first(project), second(project);
    const auto mine = first.open(json{{"path", "a.txt"}});
    const auto theirs = second.open(json{{"path", "a.txt"}});
    EXPECT_NE(mine, theirs);
    EXPECT_NE(mine, 0u);
    const std::string invalid = "lumo:kivo:api:fs:1";
    EXPECT_EQ(error_of(second.one("fs.read", json{{"file_id", mine}})), invalid);
    EXPECT_EQ(error_of(second.one("fs.seek", json{{"file_id", mine}, {"offset", 0}, {"type", "in"}})), invalid);
    EXPECT_EQ(error_of(second.one("fs.write", json{{"file_id", mine}, {"data", "WFla"}})), invalid);
    EXPECT_EQ(error_of(second.one("fs.close", mine)), invalid);
    EXPECT_EQ(error_of(first.one("fs.close", mine)), "");
    EXPECT_EQ(error_of(first.one("fs.close", mine)), invalid);
    EXPECT_EQ(error_of(first.one("fs.read", json{{"file_id", mine}})), invalid);

    // At most so many open files per client; closing one makes room again.
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < kivoshell3::fs::max_open_files; ++i) ids.push_back(first.open(json{{"path", "a.txt"}}));
    const auto refused = first.one("fs.open", json{{"path", "a.txt"}});
    EXPECT_EQ(error_of(refused), "generic:" + std::to_string(EMFILE));
    EXPECT_EQ(refused["data"], 0);
    EXPECT_NE(second.open(json{{"path", "a.txt"}}), 0u);  // the other client has its own allowance
    EXPECT_EQ(error_of(first.one("fs.close", ids.back())), "");
    first.open(json{{"path", "a.txt"}});
}

}  // namespace open_file_commands_test
