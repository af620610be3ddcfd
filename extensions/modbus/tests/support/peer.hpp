#pragma once

// Real peers started by the tests on loopback: the Modbus server of Debian's python3-pymodbus (run with
// /usr/bin/python3) and certificates made with the openssl command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::modbus::test {

inline bool pymodbus_available() {
    return std::system("/usr/bin/python3 -c 'import pymodbus.server, serial' >/dev/null 2>&1") == 0;
}

// The pymodbus server as a child process: it prints "port N" once listening and logs every read it serves
// ("read <fc> <address> <count>") to the log file.
class pymodbus_peer {
public:
    pymodbus_peer(const std::filesystem::path& log, const std::string& cert = {}, const std::string& key = {}) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args{"/usr/bin/python3", std::string{KIVO_MODBUS_PEER_SCRIPT}, "--log", log.string()};
        if (!cert.empty()) {
            args.insert(args.end(), {"--cert", cert, "--key", key});
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            // Its own log of refused requests and dropped connections is noise here.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        std::string line;
        pollfd p{out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 15000) <= 0) break;
            char c[256];
            const auto n = ::read(out_, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        if (line.rfind("port ", 0) != 0) {
            stop();
            throw std::runtime_error("pymodbus peer did not start: " + line);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~pymodbus_peer() { stop(); }
    pymodbus_peer(const pymodbus_peer&) = delete;
    pymodbus_peer& operator=(const pymodbus_peer&) = delete;

    std::uint16_t port() const { return port_; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
};

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A certification authority, a gateway certificate it issued for 127.0.0.1, one it issued for another name, and a
// self-signed certificate for 127.0.0.1, all with their keys, in one folder.
inline void make_certificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    for (const auto& [name, san] : {std::pair{"issued", "IP:127.0.0.1"}, std::pair{"wrongname", "DNS:other.example"}}) {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=gateway -keyout " + d + "/" +
            name + ".key -out " + d + "/" + name + ".csr");
        std::ofstream{dir / (std::string{name} + ".ext")} << "subjectAltName=" << san << "\n";
        run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    }
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=gateway -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        d + "/self.key -out " + d + "/self.pem");
}

}  // namespace lumo::modbus::test
