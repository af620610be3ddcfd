#pragma once

// Benchmarks of logins: the user-database realm loaded as "internal" with the argon2 costs under test.

#include <cstdio>
#include <system_error>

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

}  // namespace bench_support
