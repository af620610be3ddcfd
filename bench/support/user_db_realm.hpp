#pragma once

// Benchmarks of logins: the user-database realm loaded as "internal" with the argon2 costs under test.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <lumo/kivo/user_commands/testing/api_fixtures.hpp>

namespace bench_support {

// False, said on stderr, when the realm does not load.
inline bool load_user_db_realm(lumo::kivo::authentication_manager& manager, long long memory_cost,
                               long long iterations) {
    if (const std::error_code ec = lumo::kivo::testing::load_user_db_realm(manager, memory_cost, iterations)) {
        std::fprintf(stderr, "realm did not load: %s\n", ec.message().c_str());
        return false;
    }
    return true;
}

// A login benchmark's authentication manager in a fresh directory that goes with it; the user-database realm's hash
// cost is its default (64 MiB, 3 passes) or, for a smoke run, a cheap one.
struct login_bench_realm {
    long long memory_cost;
    long long iterations;
    std::filesystem::path dir;
    std::unique_ptr<lumo::kivo::authentication_manager> manager;

    login_bench_realm(bool smoke, std::shared_ptr<spdlog::logger> logger, const std::filesystem::path& plugin_dir)
        : memory_cost(smoke ? 256 : 65536),
          iterations(smoke ? 1 : 3),
          dir(std::filesystem::temp_directory_path() / ("kivo-login-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
        manager = lumo::kivo::testing::make_authentication_manager(std::move(logger), nullptr, dir, plugin_dir);
    }
    ~login_bench_realm() {
        manager.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    login_bench_realm(const login_bench_realm&) = delete;
    login_bench_realm& operator=(const login_bench_realm&) = delete;

    // False, said on stderr, when the realm does not load.
    bool load() { return load_user_db_realm(*manager, memory_cost, iterations); }
};

}  // namespace bench_support
