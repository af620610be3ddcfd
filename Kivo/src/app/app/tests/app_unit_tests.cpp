#include "test_support.hpp"

#include <lumo/kivo/app/audit_keys.hpp>
#include <lumo/kivo/app/build_info.hpp>
#include <lumo/kivo/app/console.hpp>
#include <lumo/kivo/app/crash_handler.hpp>
#include <lumo/kivo/app/data_directory.hpp>
#include <lumo/kivo/app/thread_pools.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace lumo::kivo;
using kivo_test::read_file;
using kivo_test::temp_dir;
using kivo_test::write_file;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// ---------------------------------------------------------------------------------------------------

TEST(BuildInfo, VersionTextsAndRecords) {
    EXPECT_EQ(build_string(), "2.21.0 release/2.21.0/9dc64d5a (Linux x86_64 Release)");
    EXPECT_EQ(version_text(), "2.21.0 release/2.21.0/9dc64d5a");
    EXPECT_EQ(packed_version(program_version()), 0x0002001500000000ull);
    build_info info;
    get_build_info(info);
    EXPECT_EQ(info.timestamp, 1791557601u);
    EXPECT_TRUE(info.pristine);
    EXPECT_EQ(info.branch, "release/2.21.0");
    EXPECT_EQ(info.commit, "9dc64d5a");
}

TEST(BuildInfo, ReleaseBranches) {
    const std::pair<const char*, bool> rows[] = {
        {"stable", true},  {"release/2.21.0", true}, {"release/", true},   {"stable2", false}, {"feature/x", false},
        {"lts", false},    {"lts-master", true},     {"ltsxmaster", true}, {"lts12", false},   {"", false},
        {"master", false},
    };
    for (const auto& [name, release] : rows) EXPECT_EQ(is_release_branch(name), release) << name;
}

TEST(WorkerPools, PrimaryPoolSize) {
    struct row {
        unsigned hw;
        std::optional<std::uint32_t> configured;
        bool clamp;
        std::uint32_t expected;
    };
    const row rows[] = {
        {8, std::nullopt, true, 4}, {1, std::nullopt, true, 2}, {0, std::nullopt, true, 2},
        {2, std::nullopt, true, 2}, {3, std::nullopt, true, 3}, {16, 0u, true, 16},
        {16, 0u, false, 16},        {1, 0u, true, 2},           {8, 1u, true, 2},
        {8, 1u, false, 1},          {8, 64u, true, 8},          {8, 64u, false, 64},
        {8, 3u, true, 3},           {2, 5u, true, 2},           {4, 0xffffffffu, false, 0xffffffffu},
    };
    for (const auto& r : rows)
        EXPECT_EQ(primary_pool_size(r.hw, r.configured, r.clamp), r.expected)
            << r.hw << " " << (r.configured ? std::to_string(*r.configured) : "-") << " " << r.clamp;
}

// ---------------------------------------------------------------------------------------------------

TEST(AuditKeys, FirstStartCreatesPrivateKeysSecondStartKeepsThem) {
    temp_dir dir;
    auto [log, sink] = kivo_test::capture_logger();
    const auto key = load_audit_encryption_key(dir / "audit.key", *log);
    const auto signing = load_audit_signing_key(dir / "audit-signing.pem", *log);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_TRUE(signing);
    EXPECT_EQ(mode_of(dir / "audit.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "audit-signing.pem"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "audit.key.tmp"));
    EXPECT_EQ(sink->count("Loaded 256 bit encryption key for audit data."), 1u);
    EXPECT_EQ(sink->count("Loaded audit signing key."), 1u);

    const std::string pem = read_file(dir / "audit-signing.pem");
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    char curve[64] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(signing.get(), "group", curve, sizeof curve, nullptr), 1);
    EXPECT_STREQ(curve, "secp256k1");

    const std::string raw = read_file(dir / "audit.key");
    const auto again = load_audit_encryption_key(dir / "audit.key", *log);
    const auto signing_again = load_audit_signing_key(dir / "audit-signing.pem", *log);
    EXPECT_EQ(std::string(again.begin(), again.end()), raw);
    EXPECT_EQ(read_file(dir / "audit.key"), raw);
    EXPECT_EQ(read_file(dir / "audit-signing.pem"), pem);
    EXPECT_EQ(EVP_PKEY_eq(signing.get(), signing_again.get()), 1);
    EXPECT_EQ(sink->count("Generating new audit"), 2u);  // only the first time
}

TEST(AuditKeys, ShortKeyKeptDamagedKeysReplaced) {
    temp_dir dir;
    auto [log, sink] = kivo_test::capture_logger();
    write_file(dir / "audit.key", std::string(16, 'k'));
    EXPECT_EQ(load_audit_encryption_key(dir / "audit.key", *log).size(), 16u);
    EXPECT_EQ(sink->count("Loaded 128 bit encryption key for audit data."), 1u);

    write_file(dir / "audit.key", "");
    EXPECT_EQ(load_audit_encryption_key(dir / "audit.key", *log).size(), 32u);
    EXPECT_EQ(read_file(dir / "audit.key").size(), 32u);

    write_file(dir / "audit-signing.pem", "this is no key");
    EXPECT_TRUE(load_audit_signing_key(dir / "audit-signing.pem", *log));
    EXPECT_EQ(read_file(dir / "audit-signing.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(mode_of(dir / "audit-signing.pem"), 0600u);
}

TEST(AuditKeys, UnreadableOrUnsavableKeyFailsTheStep) {
    temp_dir dir;
    auto [log, sink] = kivo_test::capture_logger();
    fs::create_directory(dir / "audit.key");
    EXPECT_THROW(
        {
            try {
                load_audit_encryption_key(dir / "audit.key", *log);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unable to read audit encryption key");
                throw;
            }
        },
        std::runtime_error);
    fs::create_directory(dir / "audit-signing.pem");
    EXPECT_THROW(load_audit_signing_key(dir / "audit-signing.pem", *log), std::runtime_error);

    // The temporary file cannot be created: the new key is not silently dropped.
    temp_dir other;
    fs::create_directory(other / "audit.key.tmp");
    fs::create_directory(other / "audit.key.tmp" / "blocker");
    EXPECT_THROW(load_audit_encryption_key(other / "audit.key", *log), std::system_error);
    EXPECT_FALSE(fs::exists(other / "audit.key"));
    EXPECT_EQ(sink->count("Loaded"), 0u);
}

TEST(AuditKeys, WipingAllocatorClearsReleasedBlocks) {
    // The allocator's release path overwrites the block before handing it back.
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    wiping_allocator<unsigned char>::wipe_key_buffer(block, sizeof block);
    for (unsigned char b : block) EXPECT_EQ(b, 0);
}

// ---------------------------------------------------------------------------------------------------

struct data_dir_fixture {
    temp_dir root;
    fs::path resources = root / "resources";
    fs::path data = root / "data" / "Velmo";
    fs::path projects = data / "Velmo Projects";
    data_dir_fixture() {
        fs::create_directories(resources);
        write_file(resources / "httpd.json", "{\"template\": true}");
        write_file(resources / "mime.types", "text/html html\n");
    }
};

TEST(DataDirectory, FreshInstallationIsCreatedPrivate) {
    data_dir_fixture f;
    auto [log, sink] = kivo_test::capture_logger();
    setup_data_directory(f.resources, f.data, f.projects, *log);
    EXPECT_EQ(read_file(f.data / "httpd.json"), "{\"template\": true}");
    EXPECT_EQ(read_file(f.data / "mime.types"), "text/html html\n");
    EXPECT_TRUE(fs::is_directory(f.projects));
    EXPECT_EQ(mode_of(f.data), 0700u);
    EXPECT_EQ(mode_of(f.projects), 0700u);
    EXPECT_EQ(mode_of(f.data / "httpd.json"), 0600u);
    EXPECT_EQ(sink->count("Data directory does not exist. Creating it.."), 1u);
}

TEST(DataDirectory, ExistingEntriesAreLeftAlone) {
    data_dir_fixture f;
    auto [log, sink] = kivo_test::capture_logger();
    fs::create_directories(f.data);
    fs::permissions(f.data, fs::perms(0750), fs::perm_options::replace);
    write_file(f.data / "httpd.json", "{\"mine\": 1}");
    fs::remove(f.resources / "mime.types");
    setup_data_directory(f.resources, f.data, f.projects, *log);
    EXPECT_EQ(read_file(f.data / "httpd.json"), "{\"mine\": 1}");
    EXPECT_EQ(mode_of(f.data), 0750u);
    EXPECT_FALSE(fs::exists(f.data / "mime.types"));
    EXPECT_EQ(sink->count("Unable to create default webserver configuration."), 1u);
    EXPECT_TRUE(fs::is_directory(f.projects));  // later rows go on after a failed copy
}

TEST(DataDirectory, MissingResourcesOnlyWarn) {
    data_dir_fixture f;
    auto [log, sink] = kivo_test::capture_logger();
    fs::remove_all(f.resources);
    setup_data_directory(f.resources, f.data, f.projects, *log);
    EXPECT_FALSE(fs::exists(f.data));
    EXPECT_EQ(sink->count("Skipping data directory setup because template files could not be found."), 1u);
}

// ---------------------------------------------------------------------------------------------------

TEST(ConsoleKeyboard, PipeGivesKeysThenEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    console_keyboard keyboard(fds[0]);
    EXPECT_EQ(keyboard.poll_key(), console_keyboard::no_key);
    ASSERT_EQ(::write(fds[1], "xv", 2), 2);
    EXPECT_EQ(keyboard.poll_key(), 'x');  // one key per poll
    EXPECT_EQ(keyboard.poll_key(), 'v');
    ::close(fds[1]);
    EXPECT_EQ(keyboard.poll_key(), console_keyboard::end_of_input);
    EXPECT_EQ(keyboard.poll_key(), console_keyboard::end_of_input);
    ::close(fds[0]);
}

TEST(ConsoleSignals, SignalsRequestShutdownAndRestart) {
    std::atomic<int> shutdowns{0}, restarts{0};
    {
        console_ctrl_registration registration([&] { ++shutdowns; }, [&] { ++restarts; });
        ::raise(SIGUSR1);
        ::raise(SIGTERM);
        for (int i = 0; i < 500 && (shutdowns < 1 || restarts < 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(registration.closing());
    }
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_EQ(restarts.load(), 1);
}

// ---------------------------------------------------------------------------------------------------
// Crash reports, each in a child process that dies.

// A write to an unmapped, non-null page: a plain access violation that no sanitizer check intercepts.
volatile int* const bad_address = reinterpret_cast<volatile int*>(64);

extern "C" __attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void
kivo_test_fault_here(volatile int* p) {
    *p = 42;
}

[[noreturn]] void crash_child(const fs::path& log_file, int kind) {
    lumo::log::initialize(false);
    lumo::log::manager()->open_log_file(log_file);
    install_crash_handler();
    switch (kind) {
        case 0: {  // a null write on a worker thread
            std::thread t([] { kivo_test_fault_here(bad_address); });
            t.join();
            break;
        }
        case 1: {  // exceptions that leave a thread reach the terminate handler
            std::thread t([] { throw std::runtime_error("boom"); });
            t.join();
            break;
        }
        case 2: {
            std::thread t([] { throw 7; });
            t.join();
            break;
        }
        case 3: {  // two threads crash at once
            std::thread a([] { kivo_test_fault_here(bad_address); });
            std::thread b([] { kivo_test_fault_here(bad_address); });
            a.join();
            b.join();
            break;
        }
    }
    std::_Exit(0);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The child re-runs the test from the start, so the log's path must not depend on anything random.
class CrashReport : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_ = fs::temp_directory_path() / (std::string("kivo_crash_") + info->name() + ".log");
        if (!::testing::internal::InDeathTestChild()) fs::remove(log_);
    }
    void TearDown() override {
        if (!::testing::internal::InDeathTestChild()) fs::remove(log_);
    }
    fs::path log_;
};

TEST_F(CrashReport, NullWriteInWorkerThread) {
    const auto& log = log_;
    EXPECT_EXIT(crash_child(log, 0), ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_file(log);
    EXPECT_EQ(occurrences(text, "The application has to be terminated because a serious error occurred."), 1u);
    EXPECT_NE(text.find("Ooops!"), std::string::npos);
    EXPECT_NE(text.find("Access violation at address 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 2.21.0 release/2.21.0/9dc64d5a"), std::string::npos);
    EXPECT_NE(text.find("Stack Trace:"), std::string::npos);
    EXPECT_NE(text.find("Frame #0 kivo_app_tests!kivo_test_fault_here() [0x"), std::string::npos) << text;
}

TEST_F(CrashReport, UncaughtExceptions) {
    EXPECT_EXIT(crash_child(log_, 1), ::testing::KilledBySignal(SIGABRT), "");
    std::string text = read_file(log_);
    EXPECT_NE(text.find("Unhandled std::runtime_error caught at address 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("  what(): boom"), std::string::npos);
    EXPECT_NE(text.find("Stack Trace:"), std::string::npos);

    fs::remove(log_);
    EXPECT_EXIT(crash_child(log_, 2), ::testing::KilledBySignal(SIGABRT), "");
    text = read_file(log_);
    EXPECT_NE(text.find("Unhandled int caught"), std::string::npos) << text;
    EXPECT_EQ(text.find("what():"), std::string::npos);
}

TEST_F(CrashReport, TwoCrashingThreadsWriteOneReport) {
    const auto& log = log_;
    EXPECT_EXIT(crash_child(log, 3), ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_file(log);
    EXPECT_EQ(occurrences(text, "The application has to be terminated because a serious error occurred."), 1u);
    EXPECT_EQ(occurrences(text, "Stack Trace:"), 1u);
}

[[noreturn]] void interrupt_twice_child(const fs::path& log_file) {
    lumo::log::initialize(false);
    lumo::log::manager()->open_log_file(log_file);
    std::atomic<int> shutdowns{0};
    console_ctrl_registration registration([&] { ++shutdowns; }, [] {});
    ::raise(SIGINT);
    while (shutdowns.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::raise(SIGINT);  // the operator insists: the process ends at once
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(0);
}

TEST_F(CrashReport, SecondInterruptEndsTheProcessAtOnce) {
    EXPECT_EXIT(interrupt_twice_child(log_), ::testing::KilledBySignal(SIGINT), "");
    const std::string text = read_file(log_);
    EXPECT_EQ(occurrences(text, "User requested program termination."), 1u) << text;
    EXPECT_EQ(occurrences(text, "Emergency shutdown initiated by user."), 1u) << text;
}

TEST(CrashSignalNames, Table) {
    int stack_var = 0;
    const void* sp = &stack_var;
    EXPECT_STREQ(crash_signal_name(SIGSEGV, SEGV_MAPERR, nullptr, sp), "Access violation");
    EXPECT_STREQ(crash_signal_name(SIGSEGV, SEGV_MAPERR, static_cast<const char*>(sp) - 64, sp),
                 "Stack overflow (thread stack grew too large)");
    EXPECT_STREQ(crash_signal_name(SIGFPE, FPE_INTDIV, nullptr, nullptr), "Divide by zero");
    EXPECT_STREQ(crash_signal_name(SIGFPE, FPE_FLTOVF, nullptr, nullptr), "Floating-point error");
    EXPECT_STREQ(crash_signal_name(SIGILL, ILL_ILLOPC, nullptr, nullptr), "Illegal instruction");
    EXPECT_STREQ(crash_signal_name(SIGBUS, BUS_ADRALN, nullptr, nullptr), "Datatype misaligned");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Backup copies

#include <lumo/sqlite3pp/sqlite3pp.hpp>

namespace {

void make_database(const fs::path& p) {
    std::error_code ec;
    auto db = lumo::sqlite3pp::database::open_read_write(p, ec);
    ASSERT_FALSE(ec);
    db.execute("CREATE TABLE t (v)");
    db.execute("INSERT INTO t VALUES (42)");
}

TEST(BackupCopies, FileOrDatabase) {
    temp_dir dir;
    std::error_code ec;
    make_database(dir / "a.sqlite");
    copy_file_or_database(dir / "a.sqlite", dir / "b.sqlite", ec);
    ASSERT_FALSE(ec) << ec.message();
    {
        auto db = lumo::sqlite3pp::database::open_read_only(dir / "b.sqlite", ec);
        ASSERT_FALSE(ec);
        auto stmt = db.prepare("SELECT v FROM t");  // the backup carried the table over
        (void)stmt;
    }
    write_file(dir / "short", "SQLite format ");  // 14 bytes: no database signature
    copy_file_or_database(dir / "short", dir / "short.copy", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_file(dir / "short.copy"), "SQLite format ");

    copy_file_or_database(dir / "short", dir / "short.copy", ec);  // a plain copy never overwrites
    EXPECT_EQ(ec, std::errc::file_exists);
    fs::create_directory(dir / "folder");
    copy_file_or_database(dir / "folder", dir / "folder.copy", ec);
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    EXPECT_FALSE(fs::exists(dir / "folder.copy"));
    copy_file_or_database(dir / "missing", dir / "missing.copy", ec);
    EXPECT_TRUE(ec);
}

TEST(BackupCopies, TreeLeavesOutJournalsAndOutsideLinks) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    make_database(src / "data_store.sqlite");
    write_file(src / "data_store.sqlite-wal", "wal");
    write_file(src / "data_store.sqlite-shm", "shm");
    write_file(src / "sub" / "notes-wal", "kept: no extension");
    write_file(src / "sub" / "page.html", "<p>");
    write_file(dir / "secret", "outside");
    fs::create_symlink(dir / "secret", src / "sub" / "link-out");
    fs::create_symlink(src / "sub" / "page.html", src / "link-in");
    std::error_code ec;
    copy_directory_tree(src, dir / "dst", ec);
    ASSERT_FALSE(ec) << ec.category().name() << ":" << ec.value() << " " << ec.message();
    EXPECT_TRUE(fs::exists(dir / "dst" / "data_store.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "dst" / "data_store.sqlite-wal"));
    EXPECT_FALSE(fs::exists(dir / "dst" / "data_store.sqlite-shm"));
    EXPECT_EQ(read_file(dir / "dst" / "sub" / "notes-wal"), "kept: no extension");
    EXPECT_EQ(read_file(dir / "dst" / "sub" / "page.html"), "<p>");
    EXPECT_EQ(read_file(dir / "dst" / "link-in"), "<p>");
    EXPECT_FALSE(fs::exists(dir / "dst" / "sub" / "link-out"));
}

TEST(BackupCopies, ProjectFolderTakesOnlyListedData) {
    temp_dir dir;
    const fs::path src = dir / "project";
    fs::create_directories(src / ".db" / "auth-private");
    fs::create_directories(src / ".audit");
    fs::create_directories(src / "www");
    write_file(src / "www" / "index.html", "hi");
    write_file(src / ".audit" / "log.sqlite", "x");
    write_file(src / ".db" / "project.json", "{}");
    write_file(src / ".db" / "unlisted.json", "{}");
    write_file(src / ".db" / "auth-private" / "key.pem", "k");
    std::error_code ec;
    copy_project_directory(src, dir / "copy", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(read_file(dir / "copy" / "www" / "index.html"), "hi");
    EXPECT_FALSE(fs::exists(dir / "copy" / ".audit"));
    EXPECT_TRUE(fs::exists(dir / "copy" / ".db" / "project.json"));
    EXPECT_TRUE(fs::exists(dir / "copy" / ".db" / "auth-private" / "key.pem"));
    EXPECT_FALSE(fs::exists(dir / "copy" / ".db" / "unlisted.json"));

    fs::create_directories(dir / "bare" / "www");
    copy_project_directory(dir / "bare", dir / "bare-copy", ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(fs::is_directory(dir / "bare-copy" / ".db"));
}

}  // namespace
