#include "test_support.hpp"

#include <lumo/utils/fs/platform.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using lumo::utils::path_starts_with;
using lumo::utils::safe_path_join;

TEST(SafePathJoin, StaysInsideBase) {
    const fs::path base = "/srv/base";
    const std::pair<const char*, const char*> rows[] = {
        {"..", "/srv/base"},
        {"", "/srv/base"},
        {"sub/../file", "/srv/base/file"},
        {"a/../../b", "/srv/base/b"},
        {"../../etc/x", "/srv/base/etc/x"},
        {"C:\\x\\y", "/srv/base/x/y"},
        {"C:/x/y", "/srv/base/x/y"},
        {"/x/y", "/srv/base/x/y"},
        {"..\\..\\evil.txt", "/srv/base/evil.txt"},
        {"\\\\server\\share\\f", "/srv/base/share/f"},
        {"./a/./b/", "/srv/base/a/b"},
    };
    for (const auto& [rel, expected] : rows) EXPECT_EQ(safe_path_join(rel, base), fs::path(expected)) << rel;
}

TEST(PathStartsWith, ComparesElements) {
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
    EXPECT_TRUE(path_starts_with("/a", ""));
    EXPECT_FALSE(path_starts_with("/a", "/a/b"));
}

class PlatformFs : public kivo_test::temp_dir_test {};

TEST_F(PlatformFs, IsWithinResolvesLinks) {
    fs::create_directories(dir / "base/inner");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "base/out");
    fs::create_directory_symlink(dir / "base/inner", dir / "base/in");
    std::error_code ec;
    EXPECT_TRUE(lumo::utils::is_within(dir / "base/in/new/file", dir / "base", ec));
    EXPECT_FALSE(lumo::utils::is_within(dir / "base/out/file", dir / "base", ec));
    EXPECT_FALSE(ec);
}

TEST(Platform, ModulePathIsThisExecutable) {
    const fs::path p = lumo::utils::module_path();
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.filename(), "utils_crypto_tests");
    std::error_code ec;
    EXPECT_EQ(lumo::utils::module_path_error_code(ec), p);
    EXPECT_FALSE(ec);
}

TEST(Platform, KnownFoldersAndRedirect) {
    std::error_code ec;
    const char* old = std::getenv("KIVO_PROGRAM_DATA_DIR");
    const std::string saved = old ? old : "";
    ::unsetenv("KIVO_PROGRAM_DATA_DIR");
    EXPECT_EQ(lumo::utils::program_data_path("Velmo", ec), fs::path("/var/lib/Velmo"));
    ::setenv("KIVO_PROGRAM_DATA_DIR", "/tmp/kivo-root", 1);
    EXPECT_EQ(lumo::utils::program_data_path("Velmo", ec), fs::path("/tmp/kivo-root/Velmo"));
    EXPECT_FALSE(ec);
    if (old)
        ::setenv("KIVO_PROGRAM_DATA_DIR", saved.c_str(), 1);
    else
        ::unsetenv("KIVO_PROGRAM_DATA_DIR");

    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_xdg = xdg ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/kivo-xdg", 1);
    EXPECT_EQ(lumo::utils::roaming_app_data_path("Velmo", ec), fs::path("/tmp/kivo-xdg/Velmo"));
    if (xdg)
        ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Platform, ErrorCodesFromErrno) {
    errno = ENOENT;
    const auto ec = lumo::utils::last_error_code();
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(Platform, ThreadNamesAreCutTo15Bytes) {
    auto name_of = [](pthread_t t) {
        char buf[64] = {};
        pthread_getname_np(t, buf, sizeof buf);
        return std::string(buf);
    };
    std::string seen_long, seen_utf8;
    std::thread t([&] {
        lumo::utils::set_current_thread_name("[project] I/O server");
        seen_long = name_of(pthread_self());
        // 14 ASCII bytes then a two-byte character: the character must not be split.
        lumo::utils::set_current_thread_name("abcdefghijklmn\xc3\xa9z");
        seen_utf8 = name_of(pthread_self());
    });
    t.join();
    EXPECT_EQ(seen_long, "[project] I/O s");
    EXPECT_EQ(seen_utf8, "abcdefghijklmn");
}

TEST(Platform, UtcCalendarConversion) {
    auto tm_of = [](int y, int mon, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return tm;
    };
    EXPECT_EQ(lumo::utils::make_utc_time(tm_of(1970, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(lumo::utils::make_utc_time(tm_of(2000, 2, 29, 12, 0, 0)), 951825600);
    EXPECT_EQ(lumo::utils::make_utc_time(tm_of(1969, 12, 31, 23, 59, 59)), -1);
    EXPECT_EQ(lumo::utils::make_utc_time(tm_of(3000, 1, 1, 0, 0, 0)), 32503680000);
    std::tm t = tm_of(2000, 1, 1, 0, 0, 0);
    const std::time_t expected = ::timegm(&t);
    t = tm_of(2000, 13, 1, 0, 0, 0);  // month carried into the next year
    EXPECT_EQ(lumo::utils::make_utc_time(t), expected + 366 * 86400);
    // Ticks of 100 ns reach the year 3000 without overflow.
    const auto far = lumo::utils::ticks(std::chrono::seconds(32503680000));
    EXPECT_EQ(far.count(), 325036800000000000);
}
