// The server program as an operator meets it: started in temporary directories, driven through its
// standard input and signals, and always stopped by the test.

#include "test_support.hpp"

#include <lumo/kivo/build_version.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kivo_test::read_file;
using kivo_test::temp_dir;
using kivo_test::write_file;
using namespace std::chrono_literals;

namespace {

fs::path kivo_binary() {
    const char* dir = std::getenv("KIVO_TEST_BINARY_DIR");
    return fs::path(dir && *dir ? dir : KIVO_TEST_BINARY_DIR) / "kivo";
}

// One running server. The destructor kills it when the test has not stopped it.
class server_process {
public:
    server_process(const fs::path& root, std::vector<std::string> args, bool empty_argv = false) {
        fs::create_directories(root / "cwd");
        int in[2], out[2], err[2];
        if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            if (::chdir((root / "cwd").c_str()) != 0) ::_exit(126);
            ::setenv("KIVO_PROGRAM_DATA_DIR", (root / "machine").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root / "user").c_str(), 1);
            ::setenv("KIVO_SYSTEMD_UNIT_DIR", (root / "units").c_str(), 1);
            const std::string exe = kivo_binary().string();
            std::vector<char*> argv;
            if (!empty_argv) {
                argv.push_back(const_cast<char*>(exe.c_str()));
                for (auto& a : args) argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~server_process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0) ::close(fd);
    }

    void type(const std::string& keys) { (void)!::write(stdin_, keys.data(), keys.size()); }
    void close_input() {
        ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // Reads output until `text` has appeared `times` times on standard output, or the deadline passes.
    bool wait_for(const std::string& text, std::size_t times = 1, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(out_, text) < times) {
            if (std::chrono::steady_clock::now() > deadline || !pump(100)) return count(out_, text) >= times;
        }
        return true;
    }

    // Waits for the end of the process; nullopt (and a kill) when it does not end in time.
    std::optional<int> wait_exit(std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pump(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (pump(0)) {}
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        return std::nullopt;
    }

    const std::string& out() const { return out_; }
    pid_t pid() const { return pid_; }
    // Both streams: warnings and worse go to standard error.
    std::string all() const { return out_ + err_; }
    const std::string& err() const { return err_; }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

private:
    // Moves available output into the buffers; false once both streams have ended.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        if (stdout_ < 0 && stderr_ < 0) return false;
        if (::poll(fds, 2, timeout_ms) <= 0) return true;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? stdout_ : stderr_;
            if (fd < 0) continue;
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                    open = true;
                    continue;
                }
                ::close(fd);
                fd = -1;
                continue;
            }
            open = true;
        }
        return open;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_, err_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// ---------------------------------------------------------------------------------------------------

TEST(ServerProcess, CommandLineTable) {
    struct row {
        std::vector<std::string> args;
        int exit_code;
        const char* out;  // expected on standard output ("" = anything)
        const char* err;  // expected on standard error
    };
    const row rows[] = {
        {{"--help"}, 0, "[options] [path_to_config_db]\n\nGeneral:\n", ""},
        {{"-h", "--bogus-is-never-parsed"}, 1, "", "unrecognised option '--bogus-is-never-parsed'"},
        {{"--version"}, 0, "Velmo Server V2.21.0 release/2.21.0/9dc64d5a (" KIVO_BUILD_DESCRIPTION ")\n", ""},
        {{"--bogus"}, 1, "", "unrecognised option '--bogus'\n"},
        {{"a.json", "b.json"}, 1, "", "too many positional options"},
        {{"--thread-pool-concurrency", "lots"}, 1, "", "thread-pool-concurrency"},
        {{"--thread-pool-concurrency=-1"},
         1,
         "",
         "the argument ('-1') for option '--thread-pool-concurrency' is invalid"},
        {{"--update"}, 1, "", "update"},
        {{"--logfile", "a", "--no-logfile", "--no-such-dir/kivo.json"}, 1, "", "unrecognised option"},
        {{"--logfile", "a", "--no-logfile"},
         1,
         "Failed to load system configuration.",
         "The arguments logfile and no-logfile may not be used together"},
        {{"--loglevel-std", "Info"}, 1, "Failed to load system configuration.", ""},
        {{"--config-database", "missing.json"}, 1, "Failed to load system configuration.", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.front());
        temp_dir dir;
        server_process p(dir.path(), r.args);
        p.close_input();
        const auto code = p.wait_exit();
        ASSERT_TRUE(code) << "did not end";
        EXPECT_EQ(*code, r.exit_code) << p.out() << p.err();
        EXPECT_NE(p.all().find(r.out), std::string::npos) << p.all();
        EXPECT_NE(p.err().find(r.err), std::string::npos) << p.err();
        if (r.args.front() == "--help") {
            for (const char* hidden : {"daemon", "zentra", "i-know-what-i-am-doing", "parallel-connect"})
                EXPECT_EQ(p.out().find(hidden), std::string::npos) << hidden;
        }
        if (r.exit_code == 1 && !*r.out) {
            EXPECT_EQ(p.out(), "");  // parser errors go to standard error only
        }
    }
}

TEST(ServerProcess, FreshStartThenSecondStartKeepsKeys) {
    temp_dir dir;
    const fs::path data = dir / "machine" / "Velmo";
    std::string key, pem, log_mode;
    // Tests listen on loopback only: the default listener (every address, port 10123) is replaced by one on
    // a loopback port the system chooses.
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    write_file(
        data / "kivo.json",
        R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 0, "tls": {"enabled": true}}]})");
    {
        server_process p(dir.path(), {"--loglevel-std", "debug"});
        ASSERT_TRUE(p.wait_for("Entering main loop...")) << p.out() << p.err();
        p.type("x");
        const auto code = p.wait_exit();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0) << p.out() << p.err();
        // The TLS listener got a generated certificate.
        EXPECT_NE(p.all().find("No certificates assigned to HTTPS listener. Generating self-signed."),
                  std::string::npos)
            << p.all();
        EXPECT_NE(p.out().find("Loaded 256 bit encryption key for audit data."), std::string::npos);
        // The default configuration's realm "internal" comes from plugins/libuser_db_realm.so.
        EXPECT_NE(p.out().find("System authentication realms loaded."), std::string::npos) << p.all();
        const auto last = p.out().rfind("Shutdown complete.");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(p.out().find('\n', last), p.out().size() - 1);  // the last line
    }
    key = read_file(data / "audit.key");
    pem = read_file(data / "audit-signing.pem");
    const std::string token_key = read_file(data / "token-privkey.pem");
    EXPECT_EQ(mode_of(data / "token-privkey.pem"), 0600u);
    EXPECT_EQ(mode_of(data / "auth-private" / "internal"), 0700u);
    EXPECT_EQ(mode_of(data / "auth-private" / "internal" / "user.sqlite"), 0600u);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "audit.key"), 0600u);
    EXPECT_EQ(mode_of(data / "audit-signing.pem"), 0600u);
    EXPECT_EQ(mode_of(data / "kivo.log"), 0600u);
    EXPECT_EQ(mode_of(data / "Velmo Projects"), 0700u);
    EXPECT_TRUE(fs::exists(data / "httpd.json"));
    EXPECT_TRUE(fs::exists(data / "mime.types"));
    // The server's user data store, at the configured default beside the configuration.
    EXPECT_TRUE(fs::exists(data / "userdata.sqlite"));
    const std::string httpd = read_file(data / "httpd.json");
    {
        server_process p(dir.path(), {});
        ASSERT_TRUE(p.wait_for("UPnP discovery has been disabled.")) << p.out() << p.err();
        p.signal(SIGTERM);
        const auto code = p.wait_exit();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0) << p.out() << p.err();
        EXPECT_NE(p.out().find("The operating system is closing the current session. Shutting down..."),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(data / "audit.key"), key);
    EXPECT_EQ(read_file(data / "audit-signing.pem"), pem);
    EXPECT_EQ(read_file(data / "token-privkey.pem"), token_key);
    EXPECT_EQ(read_file(data / "httpd.json"), httpd);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "certs" / "trusted"), fs::directory_iterator()), 2);
}

TEST(ServerProcess, RestartRereadsTheConfiguration) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    write_file(
        dir / "cwd" / "kivo.json",
        R"({"version": 2, "threadPoolConcurrency": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 0, "tls": {"enabled": false}}]})");
    server_process p(dir.path(), {"--loglevel-std", "debug", "--no-logfile"});
    ASSERT_TRUE(p.wait_for("Entering main loop...")) << p.out() << p.err();
    EXPECT_NE(p.out().find("Primary thread pool is using 2 threads."), std::string::npos);
    write_file(
        dir / "cwd" / "kivo.json",
        R"({"version": 2, "threadPoolConcurrency": 3, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 0, "tls": {"enabled": false}}]})");
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_for("Entering main loop...", 2)) << p.out() << p.err();
    EXPECT_EQ(server_process::count(p.out(), "Restarting..."), 1u);
    EXPECT_NE(p.out().find("Primary thread pool is using 3 threads."), std::string::npos);
    p.signal(SIGINT);
    const auto code = p.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p.out() << p.err();
    EXPECT_EQ(server_process::count(p.out(), "User requested program termination."), 1u);
    EXPECT_EQ(server_process::count(p.out(), "Shutdown complete."), 1u);
}

TEST(ServerProcess, ArgumentCountZeroAndEndOfInput) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    write_file(
        dir / "cwd" / "kivo.json",
        R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 0, "tls": {"enabled": false}}]})");
    server_process p(dir.path(), {}, /*empty_argv=*/true);
    p.close_input();  // no console: key polling ends, the server keeps running
    ASSERT_TRUE(p.wait_for("UPnP discovery has been disabled.")) << p.out() << p.err();
    std::this_thread::sleep_for(200ms);
    p.signal(SIGTERM);
    const auto code = p.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p.out() << p.err();
}

TEST(ServerProcess, OlderConfigurationVersionsAreConverted) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    write_file(
        dir / "cwd" / "old.json",
        R"({"version": 1, "upnpDiscovery": false, "listeners": [{"id": 1, "address": "127.0.0.1", "port": 0, "tls": {"enabled": false}}]})");
    write_file(dir / "cwd" / "future.json", R"({"version": 3})");
    {
        server_process p(dir.path(), {"old.json", "--no-logfile"});
        ASSERT_TRUE(p.wait_for("UPnP discovery has been disabled.")) << p.all();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0);
    }
    server_process p(dir.path(), {"future.json"});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.all().find("Failed to load system configuration."), std::string::npos) << p.all();
    EXPECT_NE(p.all().find("Invalid configuration version"), std::string::npos) << p.all();
}

TEST(ServerProcess, ServiceUnit) {
    temp_dir dir;
    fs::create_directories(dir / "units");
    {
        server_process p(dir.path(), {"--install-service"});
        EXPECT_EQ(p.wait_exit(), 0);
    }
    const std::string unit = read_file(dir / "units" / "velmo-server.service");
    EXPECT_NE(unit.find("ExecStart=\"" + kivo_binary().string() + "\" --daemon --i-know-what-i-am-doing\n"),
              std::string::npos)
        << unit;
    {
        server_process p(dir.path(), {"--uninstall-service"});
        EXPECT_EQ(p.wait_exit(), 0);
    }
    EXPECT_FALSE(fs::exists(dir / "units" / "velmo-server.service"));
}

}  // namespace

namespace {

// A loopback port that was free a moment ago: the server is told to listen there.
unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

// A WebSocket peer against the running server: admission, answers, error notifications and the ways a
// client is ended by the server.
TEST(ServerProcess, WebSocketClientsOfTheServerRoot) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    const auto port = free_loopback_port();
    write_file(dir / "cwd" / "kivo.json", R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": )" +
                                              std::to_string(port) + R"(, "tls": {"enabled": false}}]})");
    server_process p(dir.path(), {"--loglevel-std", "debug", "--no-logfile"});
    ASSERT_TRUE(p.wait_for("Entering main loop...")) << p.out() << p.err();

    const std::string script = (fs::path(KIVO_TEST_SOURCE_DIR) / "tests" / "websocket_peer.py").string();
    const std::string command = "/usr/bin/python3 '" + script + "' " + std::to_string(port) + " 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        status = ::pclose(pipe);
    }
    EXPECT_EQ(status, 0) << output << p.all();

    // A client still connected at shutdown does not hold the server up: its connection is ended.
    const std::string holder =
        "/usr/bin/python3 -c \"import asyncio, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" +
        std::to_string(port) +
        "/', subprotocols=['lumotec-kivo']) as ws:\n"
        "        print('connected', flush=True)\n"
        "        await asyncio.wait_for(ws.wait_closed(), 30)\n"
        "        print('closed', flush=True)\n"
        "asyncio.run(main())\" 2>&1";
    FILE* held = ::popen(holder.c_str(), "r");
    ASSERT_NE(held, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, held), nullptr);
    EXPECT_STREQ(line, "connected\n");
    p.signal(SIGINT);
    const auto code = p.wait_exit(10s);
    std::string rest;
    while (std::fgets(line, sizeof line, held)) rest += line;
    ::pclose(held);
    EXPECT_EQ(rest, "closed\n");
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p.out() << p.err();
}

namespace {

// The whole output of one shell command.
std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The status code and the named header of one plain HTTP request, as curl reports them.
std::string curl_status(unsigned short port, const std::string& path) {
    return command_output(
        "curl -s -o /dev/null --path-as-is -w '%{http_code} %header{location}' "
        "'http://127.0.0.1:" +
        std::to_string(port) + path + "' 2>&1");
}

// The names of the process's threads (cut to 15 bytes by the system).
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = read_file(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

std::string run_python(const std::string& program) {
    return command_output("/usr/bin/python3 -c \"" + program + "\" 2>&1");
}

}  // namespace

// A browser that opens the server's address is led to the web UI that the build put beside the program.
TEST(ServerProcess, TheRootLeadsToTheWebUi) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    const auto port = free_loopback_port();
    write_file(dir / "cwd" / "kivo.json", R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": )" +
                                              std::to_string(port) + R"(, "tls": {"enabled": false}}]})");
    server_process p(dir.path(), {"--loglevel-std", "debug", "--no-logfile"});
    ASSERT_TRUE(p.wait_for("Entering main loop...")) << p.out() << p.err();
    EXPECT_EQ(curl_status(port, "/"), "301 /.webui/");
    EXPECT_EQ(curl_status(port, "/.webui"), "302 /.webui/");
    EXPECT_EQ(curl_status(port, "/.webui/"), "200 ");
    EXPECT_EQ(curl_status(port, "/.webui/app.js"), "200 ");
    EXPECT_EQ(curl_status(port, "/.webui/../kivo.json"), "404 ");
    EXPECT_EQ(curl_status(port, "/nope"), "404 ");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

// The demo project folder, started with the server: its loading steps in the log, the missing configuration
// files written, its I/O worker and simulation running, a client on its own endpoint answered by the project's
// command tree, and a clean unload at shutdown.
TEST(ServerProcess, AutostartedDemoProjectServesItsClients) {
    temp_dir dir;
    fs::create_directories(dir / "cwd");
    const fs::path projects = dir / "projects";
    fs::create_directories(projects);
    fs::copy(fs::path(KIVO_TEST_SOURCE_DIR) / ".." / "kivo" / "resources" / "demo-project", projects / "demo",
             fs::copy_options::recursive);
    const auto port = free_loopback_port();
    // A realm that may not receive the initial user: the autostart does not wait for a first user.
    write_file(dir / "cwd" / "kivo.json",
               R"({"version": 2, "listeners": [{"id": 1, "address": "127.0.0.1", "port": )" + std::to_string(port) +
                   R"(, "tls": {"enabled": false}}], "authenticationRealms": [{"name": "internal",
                   "displayName": "Internal", "libraryPath": "user_db_realm", "configuration": {},
                   "canCreateInitialUser": false}]})");
    server_process p(dir.path(), {"--loglevel-std", "trace", "--no-logfile", "--project-directory", projects.string(),
                                  "--autostart-project", "demo"});
    ASSERT_TRUE(p.wait_for("Loaded 1 autostart projects.")) << p.out() << p.err();

    const std::vector<std::string> steps = {"Loading autostart project: demo",
                                            "Loading project 'demo' as ",
                                            "Loading main project configuration...",
                                            "Configuration file does not exist. Creating empty one.",
                                            "Loading i/o extensions configuration...",
                                            "Loading item configuration...",
                                            "Verifying asset integrity...",
                                            "Updating datasets...",
                                            "Setting up API for project...",
                                            "Initializing I/O subsystem...",
                                            "Bringing up I/O subsystem...",
                                            "Initializing Simulation subsystem...",
                                            "Setting up access control...",
                                            "Starting workers...",
                                            "Project 'demo' has been loaded."};
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = p.out().find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << p.out();
        at = found;
    }
    for (const char* file : {"project", "access", "alarms", "recipes", "recorders", "statements", "initial_users"})
        EXPECT_TRUE(fs::exists(projects / "demo" / "config" / (std::string(file) + ".json"))) << file;
    const auto names = thread_names(p.pid());
    EXPECT_NE(std::find(names.begin(), names.end(), "[demo] I/O serv"), names.end()) << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "[demo] VarServe"), names.end()) << ::testing::PrintToString(names);

    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    const auto answer = run_python(
        "import asyncio, json, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('" +
        url +
        "/demo', subprotocols=['lumotec-kivo']) as ws:\n"
        "        await ws.send(json.dumps({'cmd': 'kivo.info', 'id': 7, 'data': None}))\n"
        "        reply = json.loads(await asyncio.wait_for(ws.recv(), 10))\n"
        "        print(reply['id'], reply['data']['current_project'])\n"
        "    try:\n"
        "        async with websockets.connect('" +
        url +
        "/other', subprotocols=['lumotec-kivo']) as ws:\n"
        "            print('admitted')\n"
        "    except websockets.exceptions.InvalidStatusCode as e:\n"
        "        print('refused', e.status_code)\n"
        "asyncio.run(main())");
    EXPECT_EQ(answer, "7 demo\nrefused 400\n") << p.out() << p.err();

    p.signal(SIGINT);
    const auto code = p.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p.out() << p.err();
    const auto unloading = p.out().find("Unloading project 'demo'");
    const auto unloaded = p.out().find("Project 'demo' has been unloaded.");
    ASSERT_NE(unloading, std::string::npos) << p.out();
    ASSERT_NE(unloaded, std::string::npos) << p.out();
    EXPECT_LT(unloading, unloaded);
    EXPECT_LT(unloaded, p.out().find("Shutdown complete."));
    EXPECT_EQ(p.err().find("reference counter"), std::string::npos) << p.err();
}
