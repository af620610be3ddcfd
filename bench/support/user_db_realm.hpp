#pragma once

// Benchmarks of logins: the user-database realm loaded as "internal" with the argon2 costs under test.

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <lumo/kivo/authentication/authentication_manager.hpp>

namespace bench_support {

// False, said on stderr, when the realm does not load.
inline bool load_user_db_realm(lumo::kivo::authentication_manager& manager, long long memory_cost,
                               long long iterations) {
    lumo::iosdk::v2::config::store c;
    c.set("argon2.memory_cost", lumo::iosdk::v2::io_value(memory_cost));
    c.set("argon2.iterations", lumo::iosdk::v2::io_value(iterations));
    std::error_code ec;
    manager.load_realm("internal", "user_db_realm", std::nullopt, std::nullopt, std::move(c), 0, true, ec);
    if (ec) {
        std::fprintf(stderr, "realm did not load: %s\n", ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace bench_support
