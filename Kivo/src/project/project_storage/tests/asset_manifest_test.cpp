#include <lumo/kivo/project_storage/asset_manifest.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/test/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using lumo::kivo::project_storage;

const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string sha_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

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

struct captured_log {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger;
    captured_log()
        : logger(std::make_shared<spdlog::logger>("P:test", std::make_shared<spdlog::sinks::ostream_sink_mt>(text))) {
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
    }
    std::string str() {
        logger->flush();
        return text.str();
    }
};

TEST(asset_manifest, written_text_is_exact_and_reads_back) {
    lumo::test::temp_dir dir;
    project_storage storage(dir.path());
    write(dir / "assets" / "index.html", "abc");
    write(dir / "assets" / "img" / "empty.png", "");
    write(dir / "assets" / "Ünï.txt", "abc");
    lumo::kivo::write_asset_manifest(storage);
    EXPECT_EQ(read(dir / "assets.manifest.json"),
              "{\n    \"files\": {\n"
              "        \"img/empty.png\": {\n            \"fileSize\": 0,\n            \"hash\": \"" +
                  sha_empty +
                  "\"\n        },\n"
                  "        \"index.html\": {\n            \"fileSize\": 3,\n            \"hash\": \"" +
                  sha_abc +
                  "\"\n        },\n"
                  "        \"Ünï.txt\": {\n            \"fileSize\": 3,\n            \"hash\": \"" +
                  sha_abc +
                  "\"\n        }\n"
                  "    },\n    \"version\": 0\n}");
    EXPECT_FALSE(fs::exists(dir / "assets.manifest.json.tmp"));
    // The storage made before the manifest existed keeps what it read at construction.
    EXPECT_FALSE(storage.manifest());

    captured_log log;
    const project_storage fresh(dir.path(), log.logger);
    ASSERT_TRUE(fresh.manifest());
    EXPECT_EQ(fresh.manifest()->files.at("img/empty.png").hash, sha_empty);
    EXPECT_TRUE(lumo::kivo::verify_asset_integrity(fresh, *log.logger).empty());
    EXPECT_EQ(log.str(), "");
}

TEST(asset_manifest, empty_or_missing_assets_give_an_empty_manifest) {
    lumo::test::temp_dir dir;
    auto manifest = lumo::kivo::scan_assets(dir / "assets");
    EXPECT_TRUE(manifest.files.empty());
    lumo::kivo::save_asset_manifest(manifest, dir / "assets.manifest.json");
    EXPECT_EQ(manifest.path, dir / "assets.manifest.json");
    EXPECT_EQ(read(dir / "assets.manifest.json"), "{\n    \"files\": {},\n    \"version\": 0\n}");
}

TEST(asset_manifest, findings_and_their_log_lines) {
    lumo::test::temp_dir dir;
    write(dir / "assets" / "same.txt", "abc");
    write(dir / "assets" / "content.txt", "xyz");       // same size, other digest
    write(dir / "assets" / "size.txt", "abcd");         // other size
    write(dir / "assets" / "upper.txt", "abc");         // manifest digest in upper case
    write(dir / "assets" / "sub" / "deep.txt", "abc");  // key written with '/'
    write(dir / "assets" / "new.txt", "abc");
    write(dir / "assets" / "Case.txt", "abc");
    write(dir / "assets" / "dyn.txt", "changed");
    write(dir / "assets" / "dyndir" / "inside.txt", "abc");
    std::string upper = sha_abc;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto entry = [](int size, const std::string& hash) {
        return "{\"fileSize\": " + std::to_string(size) + ", \"hash\": \"" + hash + "\"}";
    };
    write(dir / "assets.manifest.json",
          "{\"version\": 0, \"files\": {"
          "\"same.txt\": " +
              entry(3, sha_abc) + ", \"content.txt\": " + entry(3, sha_abc) + ", \"size.txt\": " + entry(3, sha_abc) +
              ", \"upper.txt\": " + entry(3, upper) + ", \"sub/deep.txt\": " + entry(3, sha_abc) + ", \"gone.txt\": " +
              entry(3, sha_abc) + ", \"case.txt\": " + entry(3, sha_abc) + ", \"dyn.txt\": " + entry(3, sha_abc) +
              ", \"dyndir/inside.txt\": {\"file_size\": 3, \"fileSize\": 99, \"hash\": \"" + sha_abc + "\"}}}");
    write(dir / "storage.json", "{\"dynamicAssets\": [\"dyn.txt\", \"dyndir\", \"dyn-new.txt\"]}");
    write(dir / "assets" / "dyn-new.txt", "new");

    captured_log log;
    const project_storage storage(dir.path(), log.logger);
    ASSERT_TRUE(storage.manifest());
    const auto findings = lumo::kivo::verify_asset_integrity(storage, *log.logger);
    EXPECT_EQ(findings.size(), 7u);
    const auto text = log.str();
    const auto sha_xyz = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
    const auto sha_abcd = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";
    for (const std::string& line : {
             "error Integrity check for asset content.txt failed: (file size: 3 == 3), (checksum: " + sha_abc + " <> " +
                 sha_xyz + ")\n",
             "error Integrity check for asset size.txt failed: (file size: 3 <> 4), (checksum: " + sha_abc + " <> " +
                 sha_abcd + ")\n",
             "error Integrity check for asset upper.txt failed: (file size: 3 == 3), (checksum: " + upper + " <> " +
                 sha_abc + ")\n",
             std::string("error Asset gone.txt not found on filesystem!\n"),
             std::string("error Asset case.txt not found on filesystem!\n"),
             std::string("error Asset Case.txt not found in manifest!\n"),
             std::string("error Asset new.txt not found in manifest!\n"),
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    EXPECT_EQ(text.find("dyn"), std::string::npos) << text;  // exempt, and below-a-listed-directory still matches
    EXPECT_EQ(text.find("same.txt"), std::string::npos);
    EXPECT_EQ(text.find("deep.txt"), std::string::npos);

    // Mismatches come first, then files the manifest lacks.
    ASSERT_EQ(findings.size(), 7u);
    EXPECT_TRUE(findings[0].expected);
    EXPECT_FALSE(findings[6].expected);

    // Without "storage.json" nothing is exempt.
    fs::remove(dir / "storage.json");
    EXPECT_EQ(project_storage(dir.path()).verify_assets().size(), 9u);
}

TEST(asset_manifest, missing_manifest_passes_and_an_unreadable_one_is_a_warning) {
    lumo::test::temp_dir dir;
    write(dir / "assets" / "a.txt", "abc");
    {
        captured_log log;
        const project_storage storage(dir.path(), log.logger);
        EXPECT_FALSE(storage.manifest());
        EXPECT_TRUE(lumo::kivo::verify_asset_integrity(storage, *log.logger).empty());
        EXPECT_EQ(log.str(), "");
    }
    const char* broken[] = {
        "{\"version\": 1, \"files\": {}}",
        "{\"version\": 0, \"files\": {}",
        "{\"version\": 0, \"files\": {}} {}",
        "{\"version\": 0, \"files\": {\"a.txt\": {\"fileSize\": 3}}}",
        "{\"version\": 0, \"files\": {\"a.txt\": {\"fileSize\": -3, \"hash\": \"x\"}}}",
        "{\"version\": 0, \"files\": []}",
        "{\"version\": 0}",
    };
    for (const auto* text : broken) {
        SCOPED_TRACE(text);
        write(dir / "assets.manifest.json", text);
        captured_log log;
        const project_storage storage(dir.path(), log.logger);
        EXPECT_FALSE(storage.manifest());
        EXPECT_TRUE(storage.verify_assets().empty());
        EXPECT_NE(log.str().find("warning Assets manifest "), std::string::npos) << log.str();
    }
}

TEST(asset_manifest, scan_of_many_files_keeps_every_digest) {
    lumo::test::temp_dir dir;
    for (int i = 0; i < 64; ++i)
        write(dir / "assets" / ("d" + std::to_string(i % 5)) / (std::to_string(i) + ".txt"), i % 2 ? "abc" : "");
    fs::create_symlink(dir / "assets" / "d0", dir / "assets" / "link-to-dir");
    fs::create_symlink(dir / "assets" / "d1" / "1.txt", dir / "assets" / "link-to-file");
    const auto manifest = lumo::kivo::scan_assets(dir / "assets");
    EXPECT_EQ(manifest.files.size(), 65u);
    for (int i = 0; i < 64; ++i) {
        const auto& e = manifest.files.at(fs::path("d" + std::to_string(i % 5)) / (std::to_string(i) + ".txt"));
        EXPECT_EQ(e.file_size, i % 2 ? 3u : 0u);
        EXPECT_EQ(e.hash, i % 2 ? sha_abc : sha_empty);
    }
    EXPECT_EQ(manifest.files.at("link-to-file").hash, sha_abc);
}

}  // namespace
