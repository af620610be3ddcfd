// Logins through the user-database realm, loaded by the real loader, with 1, 4 and 16 concurrent clients on a
// pool of 4 threads: logins per second, p99 latency, peak RSS growth, and the worst lateness of a 10 ms timer on
// the same pool (a blocked pool thread would show here). Anchor: one Argon2 check of the same hash on this
// thread, the realm's floor per login (it hashes on one worker thread). "--smoke" uses cheap hash parameters.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/utils/crypto/argon2.hpp>

#include "../support/user_db_realm.hpp"

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> op) {
    return asio::co_spawn(pool, std::move(op), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int status = 0;
    {
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        bench_support::login_bench_realm setup(smoke, logger, KIVO_PLUGIN_DIR);
        if (!setup.load()) return 1;
        lumo::kivo::authentication_manager& manager = *setup.manager;
        const long long memory = setup.memory_cost, iterations = setup.iterations;
        asio::thread_pool pool(4);
        const long base_rss = peak_rss_kib();  // realm loaded, no hash computed yet
        const auto realm = manager.find_realm("internal");
        run_on(pool, realm->create_user("bench", "Bench-Passw0rd", {}));

        // Anchor: one hash check with the same parameters on this thread.
        const lumo::utils::argon2_hasher hasher{lumo::utils::argon2_variant::argon2id, 19,
                                                static_cast<std::uint32_t>(memory),
                                                static_cast<std::uint32_t>(iterations), 1};
        const std::string hash = hasher.hash("Bench-Passw0rd");
        const auto a0 = clock_type::now();
        const int anchor_reps = smoke ? 2 : 3;
        for (int i = 0; i < anchor_reps; ++i) lumo::utils::argon2_verify(hash, "Bench-Passw0rd");
        const double verify_s = std::chrono::duration<double>(clock_type::now() - a0).count() / anchor_reps;
        std::printf("anchor: argon2_verify %.1f ms (m=%lld KiB, t=%lld) -> %.2f checks/s\n", verify_s * 1000, memory,
                    iterations, 1 / verify_s);

        for (const int clients : {1, 4, 16}) {
            const int per_client = clients == 1 ? (smoke ? 2 : 3) : 1;
            std::vector<double> latencies;
            std::mutex latencies_mutex;
            std::atomic<bool> running{true};
            std::atomic<long long> worst_lateness_us{0};
            // Joined before the round's variables go: it reads them until it sees `running` cleared.
            auto probe = asio::co_spawn(
                pool,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    while (running) {
                        const auto due = clock_type::now() + std::chrono::milliseconds(10);
                        t.expires_at(due);
                        co_await t.async_wait(asio::use_awaitable);
                        const auto late =
                            std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - due).count();
                        long long seen = worst_lateness_us.load();
                        while (late > seen && !worst_lateness_us.compare_exchange_weak(seen, late)) {}
                    }
                },
                asio::use_future);
            std::vector<std::future<void>> done;
            const auto start = clock_type::now();
            for (int c = 0; c < clients; ++c) {
                done.push_back(asio::co_spawn(
                    pool,
                    [&]() -> asio::awaitable<void> {
                        for (int i = 0; i < per_client; ++i) {
                            const auto t0 = clock_type::now();
                            const auto s = co_await manager.authenticate("bench", "Bench-Passw0rd", "", false);
                            if (!s.authenticated) throw std::runtime_error("login refused");
                            std::lock_guard lock(latencies_mutex);
                            latencies.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                        }
                    },
                    asio::use_future));
            }
            for (auto& d : done) {
                try {
                    d.get();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "login failed: %s\n", e.what());
                    status = 1;
                }
            }
            const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
            running = false;
            probe.get();
            std::sort(latencies.begin(), latencies.end());
            const double p99 =
                latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
            const double rate = static_cast<double>(latencies.size()) / elapsed;
            std::printf(
                "clients %2d: %zu logins, %.2f logins/s (%.0f %% of the anchor), p99 %.0f ms, peak RSS base +%ld "
                "KiB, worst pool timer lateness %lld ms\n",
                clients, latencies.size(), rate, 100.0 * rate * verify_s, p99 * 1000, peak_rss_kib() - base_rss,
                worst_lateness_us.load() / 1000);
        }
        pool.join();
    }
    return status;
}
