#include <unistd.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <lumo/test/temp_dir.hpp>
#include <lumo/utils/logging/console_sink.hpp>
#include <lumo/utils/logging/formatter.hpp>
#include <lumo/utils/logging/log_manager.hpp>
#include <lumo/utils/logging/manager_with_logger.hpp>

namespace fs = std::filesystem;

namespace {

std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
}

using lumo::test::read_file;

std::vector<std::string> split_crlf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "unterminated line in " << text;
    return lines;
}

// "[2024-05-17 08:30:00.250000] [I | <name in 20 columns>] text": 'd' stands for a digit.
bool matches_stamp(std::string_view line) {
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd.dddddd] [";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    return true;
}

struct parsed_line {
    std::string level, name, text, stamp;
};

parsed_line parse(const std::string& line) {
    const bool ok = matches_stamp(line) && line.size() >= 56 &&
                    std::string_view("TDIWEC").find(line[30]) != std::string_view::npos &&
                    line.compare(31, 3, " | ") == 0 && line.compare(54, 2, "] ") == 0;
    EXPECT_TRUE(ok) << line;
    if (!ok) return {};
    return {line.substr(30, 1), line.substr(34, 20), line.substr(56), line.substr(0, 28)};
}

bool is_frame_line(const std::string& line, std::string_view what) {
    return matches_stamp(line) && line.substr(29) == std::string("[- | --------------------] ") + std::string(what);
}

using lumo::test::temp_dir;

struct console_capture {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::shared_ptr<lumo::log::velmo_console_color_sink_mt> sink =
        std::make_shared<lumo::log::velmo_console_color_sink_mt>(out, err);
    ~console_capture() {
        std::fclose(out);
        std::fclose(err);
    }
};

TEST(ConsoleSink, SplitsLinesRoutesByLevelAndShortensNames) {
    console_capture cap;
    spdlog::logger logger("system>project>alarm>event", cap.sink);
    logger.set_level(spdlog::level::trace);
    logger.info("first\n\nthird\n");
    logger.warn("two\nwords");
    logger.debug("");
    logger.info("\n");
    spdlog::logger sys("system", cap.sink);
    sys.set_level(spdlog::level::trace);
    sys.error("short");
    sys.trace("Entering main loop...");

    const auto out = split_crlf(read_stream(cap.out));
    const auto err = split_crlf(read_stream(cap.err));
    ASSERT_EQ(out.size(), 6u);
    ASSERT_EQ(err.size(), 3u);

    const char* out_text[] = {"first", "", "third", "", "", "Entering main loop..."};
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(out[i]);
        const auto p = parse(out[i]);
        EXPECT_EQ(p.text, out_text[i]);
        EXPECT_EQ(p.level, i < 5 ? "I" : "T");
        EXPECT_EQ(p.name, i < 5 ? ">project>alarm>event" : "              system");
    }
    const auto w1 = parse(err[0]), w2 = parse(err[1]);
    EXPECT_EQ(w1.level, "W");
    EXPECT_EQ(w1.text, "two");
    EXPECT_EQ(w2.text, "words");
    EXPECT_EQ(w1.stamp, w2.stamp);
    EXPECT_EQ(w1.name, w2.name);
    EXPECT_EQ(parse(err[2]).level, "E");
    EXPECT_EQ(parse(err[2]).name, "              system");
    // Not a terminal: no colour sequences.
    EXPECT_EQ(read_stream(cap.out).find('\x1b'), std::string::npos);
}

TEST(ConsoleSink, LevelFiltersAndFormatterCopiesAreIndependent) {
    console_capture cap;
    spdlog::logger logger("x", cap.sink);
    logger.set_level(spdlog::level::trace);
    cap.sink->set_level(spdlog::level::warn);
    logger.info("dropped");
    logger.critical("kept");
    cap.sink->flush();

    auto f = std::make_unique<spdlog::pattern_formatter>("%v|", spdlog::pattern_time_type::local, "\r\n");
    cap.sink->set_formatter(std::move(f));
    cap.sink->set_level(spdlog::level::trace);
    logger.info("a");
    logger.warn("b");
    EXPECT_EQ(split_crlf(read_stream(cap.out)), std::vector<std::string>{"a|"});
    const auto err = split_crlf(read_stream(cap.err));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(parse(err[0]).text, "kept");
    EXPECT_EQ(err[1], "b|");
}

bool is_header(const std::string& line) { return is_frame_line(line, "-= BEGIN OF LOG =-"); }
bool is_footer(const std::string& line) { return is_frame_line(line, "-= END OF LOG =-"); }

// Splits a log file into its lines, keeping what ends them, so CRLF records and LF frame lines differ.
std::vector<std::pair<std::string, std::string>> file_lines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.emplace_back(text.substr(start), "");
            break;
        }
        const bool crlf = lf > start && text[lf - 1] == '\r';
        lines.emplace_back(text.substr(start, lf - start - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n");
        start = lf + 1;
    }
    return lines;
}

class LogManager : public ::testing::Test {
protected:
    void TearDown() override { spdlog::shutdown(); }
    temp_dir dir;
};

TEST_F(LogManager, RotatesIntoOneBackupFramedByHeaderAndFooter) {
    auto manager = std::make_unique<lumo::log::log_manager>(false);
    EXPECT_EQ(manager->console_sink()->level(), spdlog::level::trace);  // every record until settings apply
    EXPECT_EQ(manager->logger()->flush_level(), spdlog::level::critical);
    manager->set_console_level(spdlog::level::off);
    manager->set_max_file_size(1000);
    const auto path = dir.path() / "logs" / "kivo.log";  // missing directory is created
    manager->open_log_file(path);
    auto logger = lumo::log::clone_logger(manager->logger(), "system");
    for (int i = 0; i < 30; ++i) logger->info("record number {:03d} with some padding text", i);
    logger->critical("last");  // flushes

    const auto backup = dir.path() / "logs" / "kivo.1.log";
    ASSERT_TRUE(fs::exists(backup));
    const auto old_text = read_file(backup);
    const auto old_lines = file_lines(old_text);
    ASSERT_GE(old_lines.size(), 3u);
    EXPECT_LE(old_text.size(), 1000u + 200u);
    EXPECT_TRUE(is_header(old_lines.front().first));
    EXPECT_TRUE(is_footer(old_lines[old_lines.size() - 2].first));
    EXPECT_TRUE(old_text.ends_with("-= END OF LOG =-\n\n"));

    const auto new_lines = file_lines(read_file(path));
    ASSERT_GE(new_lines.size(), 2u);
    EXPECT_TRUE(is_header(new_lines.front().first));
    EXPECT_EQ(new_lines.front().second, "\n");
    EXPECT_EQ(new_lines.back().second, "\r\n");
    EXPECT_EQ(parse(new_lines.back().first).text, "last");
    EXPECT_EQ(parse(new_lines.back().first).level, "C");

    // The backup and the current file hold the newest records without a gap; older ones went with the
    // replaced backups.
    std::vector<std::string> texts;
    for (std::size_t i = 1; i + 2 < old_lines.size(); ++i) texts.push_back(parse(old_lines[i].first).text);
    for (std::size_t i = 1; i < new_lines.size(); ++i) texts.push_back(parse(new_lines[i].first).text);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.back(), "last");
    for (std::size_t i = 0; i + 1 < texts.size(); ++i)
        EXPECT_EQ(texts[i], fmt::format("record number {:03d} with some padding text", 30 - (texts.size() - 1) + i));
}

TEST_F(LogManager, ReopeningAppendsFooterEmptyLineAndHeaderAndKeepsLevel) {
    auto manager = std::make_unique<lumo::log::log_manager>(false);
    manager->set_console_level(spdlog::level::off);
    manager->set_file_level(spdlog::level::trace);  // no file yet: no effect
    const auto path = dir.path() / "kivo.log";
    manager->open_log_file(path);
    auto logger = manager->logger();
    logger->debug("hidden at info");
    logger->info("one\ntwo");
    manager->set_file_level(spdlog::level::debug);
    manager->open_log_file(path);
    logger->debug("shown at debug");
    spdlog::shutdown();
    logger.reset();
    manager.reset();  // process exit: footer

    const auto lines = file_lines(read_file(path));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(is_header(lines[0].first));
    EXPECT_EQ(parse(lines[1].first).text, "one");
    EXPECT_EQ(parse(lines[2].first).text, "two");
    EXPECT_EQ(parse(lines[2].first).name, std::string(20, ' '));
    EXPECT_TRUE(is_footer(lines[3].first));
    EXPECT_EQ(lines[4], (std::pair<std::string, std::string>{"", "\n"}));
    EXPECT_TRUE(is_header(lines[5].first));
    EXPECT_EQ(parse(lines[6].first).text, "shown at debug");
    EXPECT_TRUE(is_footer(lines[7].first));
    EXPECT_EQ(lines[8], (std::pair<std::string, std::string>{"", "\n"}));
}

TEST_F(LogManager, UnlimitedSizeNeverRotatesAndUnopenableFileKeepsConsoleLogging) {
    auto manager = std::make_unique<lumo::log::log_manager>(false);
    manager->set_console_level(spdlog::level::off);
    manager->set_max_file_size(UINT64_MAX);
    const auto path = dir.path() / "kivo.log";
    manager->open_log_file(path);
    auto logger = manager->logger();
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 200; ++i) logger->info(big);  // well past the default 8 MiB
    logger->flush();
    EXPECT_FALSE(fs::exists(dir.path() / "kivo.1.log"));
    EXPECT_GT(fs::file_size(path), lumo::log::default_max_file_size);

    fs::create_directories(dir.path() / "blocked.log");  // a directory cannot be opened as the log file
    EXPECT_THROW(manager->open_log_file(dir.path() / "blocked.log"), spdlog::spdlog_ex);
    const auto text = read_file(path);
    EXPECT_TRUE(text.ends_with("-= END OF LOG =-\n\n"));  // the previous file was closed
    logger->info("still fine");
    manager->set_file_level(spdlog::level::trace);  // no file open: no effect, no crash
    EXPECT_EQ(read_file(path), text);
}

TEST_F(LogManager, AsynchronousLoggingKeepsOrderAcrossChildLoggers) {
    lumo::log::log_manager manager(false);
    manager.set_console_level(spdlog::level::off);
    manager.configure();  // now asynchronous
    const auto path = dir.path() / "kivo.log";
    manager.open_log_file(path);
    manager.set_file_level(spdlog::level::trace);

    lumo::kivo::manager_with_logger app{lumo::log::clone_logger(manager.logger(), "system"), nullptr};
    auto auth = lumo::kivo::make_child_logger_with_context(app, "auth");
    auto realm = lumo::kivo::make_child_logger_with_context(auth, "realm");
    EXPECT_EQ(auth.logger->name(), "system>auth");
    EXPECT_EQ(realm.logger->name(), "system>auth>realm");

    constexpr int count = 20000;  // more than the queue holds: callers block, nothing is dropped
    for (int i = 0; i < count; ++i) (i % 2 ? auth : realm).logger->info("{}", i);
    spdlog::shutdown();                               // drains the queue
    manager.open_log_file(dir.path() / "other.log");  // closes the file: footer, all written

    const auto lines = file_lines(read_file(path));
    ASSERT_EQ(lines.size(), count + 3u);
    EXPECT_TRUE(is_footer(lines[count + 1].first));
    for (int i = 0; i < count; ++i) {
        const auto p = parse(lines[i + 1].first);
        ASSERT_EQ(p.text, std::to_string(i));
        ASSERT_EQ(p.name, i % 2 ? "         system>auth" : "   system>auth>realm");
    }
}

TEST(LogManagerGlobal, InitializeCreatesOnce) {
    const bool fresh = lumo::log::manager() == nullptr;  // false when the test is repeated
    lumo::log::initialize(false);
    auto* first = lumo::log::manager();
    ASSERT_NE(first, nullptr);
    first->set_console_level(spdlog::level::off);
    if (fresh) {
        EXPECT_EQ(spdlog::default_logger(), first->logger());
    }
    lumo::log::initialize(true);
    EXPECT_EQ(lumo::log::manager(), first);
}

}  // namespace
