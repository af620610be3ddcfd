#pragma once

// Benchmarks that hold many connections in one process: a peer that goes away must not end the run (SIGPIPE), and
// the process may open as many descriptors as its hard limit allows.

#include <sys/resource.h>

#include <csignal>

namespace bench_support {

inline void prepare_for_many_connections() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace bench_support
