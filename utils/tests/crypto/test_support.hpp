#pragma once

#include <gtest/gtest.h>
#include <lumo/test/temp_dir.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace kivo_test {

struct command_result {
    int status = -1;
    std::string output;  // stdout and stderr together
};

inline command_result run(const std::string& command) {
    command_result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const std::filesystem::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

using lumo::test::read_file;

// Creates the missing parent directories first: the crypto tests lay out nested trees in one call.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    lumo::test::write_file(p, bytes);
}

// A fresh directory per test, removed afterwards.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("kivo-crypto-");
        dir = tmp_->path();
    }
    void TearDown() override { tmp_.reset(); }
    std::filesystem::path dir;

private:
    std::optional<lumo::test::temp_dir> tmp_;
};

}  // namespace kivo_test
