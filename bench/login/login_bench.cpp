// Logins through the server tree in process: the API manager with the user commands, the user-database realm at its
// default hash cost (64 MiB, 3 passes, 1 lane), and 1, 4 and 16 sessions that each send `user.login` at once.
// Anchor: the time per hash of the `argon2` command-line tool with the same parameters, measured in the same run
// (its process start included, a few milliseconds). A login costs one hash, so logins per second times the
// anchor's time shows what the server adds. Then `user.auth` token logins per second, and the peak RSS.
// "--smoke" uses cheap hash parameters and fewer rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/user_commands/user_commands.hpp>
#include <lumo/kivo/websocket/testing/fake_session.hpp>
#include <lumo/utils/serialization/json.hpp>

#include "../support/user_db_realm.hpp"

namespace {

using namespace lumo::kivo;
using clock_type = std::chrono::steady_clock;
using lumo::json;

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Seconds per hash of the argon2 tool (argon2id, the realm's parameters), best of `reps`; negative without it.
double argon2_tool_seconds(long long memory_kib, long long iterations, int reps) {
    int log2_memory = 0;
    while ((1LL << (log2_memory + 1)) <= memory_kib) ++log2_memory;
    const std::string command = "printf 'Bench-Passw0rd' | argon2 bench-salt-16b -id -t " + std::to_string(iterations) +
                                " -m " + std::to_string(log2_memory) + " -p 1 -l 32 -r > /dev/null 2>&1";
    double best = -1;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = clock_type::now();
        if (std::system(command.c_str()) != 0) return -1;
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// Reads each frame once, in order: the token round sends hundreds of requests on one session.
struct session : lumo::kivo::testing::api_client {
    std::size_t seen = 0;

    json answer(std::uint64_t id) {
        for (;; ++seen) {
            if (!fake->wait_for_frames(seen + 1, std::chrono::seconds(120))) return nullptr;
            auto frame = json::parse(fake->frames()[seen]);
            if (frame.value("id", json()) == id) {
                ++seen;
                return frame;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int status = 0;
    {
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        bench_support::login_bench_realm setup(smoke, logger, KIVO_PLUGIN_DIR);
        if (!setup.load()) return 1;
        authentication_manager& manager = *setup.manager;
        const long long memory = setup.memory_cost, iterations = setup.iterations;

        boost::asio::thread_pool pool(4);
        command_registry registry;
        kivoshell3::user::register_user_commands(registry, {[&] { return &manager; }, nullptr, nullptr, {}, {}, {}});
        auto api =
            std::make_shared<api::api_manager>(logger, pool.get_executor(), [](std::string_view) { return nullptr; });
        build_server_command_tree(registry, *api);
        apply_server_tree_access(*api);
        std::vector<std::unique_ptr<session>> sessions;
        auto connect = [&]() -> session& {
            auto s = std::make_unique<session>();
            s->client = std::make_shared<client_context>(api);
            s->fake = std::make_unique<lumo::kivo::testing::fake_session>(s->client);
            sessions.push_back(std::move(s));
            return *sessions.back();
        };

        const long base_rss = peak_rss_kib();  // realm loaded, no hash computed yet
        // The first user, as a fresh server gets it.
        auto& first = connect();
        first.answer(first.send("user.initialize", nullptr));
        const json added =
            first.answer(first.send("user.add", {{"username", "bench"}, {"password", "Bench-Passw0rd"}}));
        if (!added["error"].is_null()) {
            std::fprintf(stderr, "user.add failed: %s\n", added.dump().c_str());
            return 1;
        }

        const double anchor = argon2_tool_seconds(memory, iterations, smoke ? 1 : 3);
        if (anchor > 0)
            std::printf("anchor: argon2 tool %.1f ms per hash (m=%lld KiB, t=%lld, p=1) -> %.2f hashes/s\n",
                        anchor * 1000, memory, iterations, 1 / anchor);
        else
            std::printf("anchor: the argon2 tool is not installed; ratios left out\n");

        const json login = {{"username", "bench"}, {"password", "Bench-Passw0rd"}};
        for (const int clients : {1, 4, 16}) {
            const int rounds = smoke ? 1 : (clients == 1 ? 3 : 1);
            std::vector<session*> group;
            for (int i = 0; i < clients; ++i) group.push_back(&connect());
            int ok = 0;
            const auto start = clock_type::now();
            for (int r = 0; r < rounds; ++r) {
                std::vector<std::uint64_t> ids;
                for (auto* s : group) ids.push_back(s->send("user.login", login));
                for (std::size_t i = 0; i < group.size(); ++i) {
                    const json a = group[i]->answer(ids[i]);
                    if (a.is_null() || !a["error"].is_null()) {
                        std::fprintf(stderr, "login failed: %s\n", a.dump().c_str());
                        status = 1;
                    } else {
                        ++ok;
                    }
                }
            }
            const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
            const double rate = ok / elapsed;
            std::printf("clients %2d: %d logins in %.2f s, %.2f logins/s", clients, ok, elapsed, rate);
            if (anchor > 0) std::printf(" = %.0f %% of the tool's hash rate", 100.0 * rate * anchor);
            std::printf(", peak RSS base +%ld KiB\n", peak_rss_kib() - base_rss);
        }

        // Token logins: no hash, one signature check and one user lookup each.
        auto& holder = connect();
        holder.answer(holder.send("user.login", login));
        const std::string token = holder.answer(holder.send("user.token", nullptr))["data"].get<std::string>();
        auto& by_token = connect();
        const int token_logins = smoke ? 20 : 400;
        const auto t0 = clock_type::now();
        for (int i = 0; i < token_logins; ++i) {
            const json a = by_token.answer(by_token.send("user.auth", {{"token", token}}));
            if (a.is_null() || !a["error"].is_null()) {
                std::fprintf(stderr, "token login failed: %s\n", a.dump().c_str());
                status = 1;
                break;
            }
        }
        const double token_s = std::chrono::duration<double>(clock_type::now() - t0).count();
        std::printf("user.auth: %d token logins in %.2f s, %.0f logins/s", token_logins, token_s,
                    token_logins / token_s);
        if (anchor > 0) std::printf(" = %.0fx the tool's hash rate", (token_logins / token_s) * anchor);
        std::printf("\n");

        sessions.clear();
        api->shutdown();
        pool.join();
    }
    return status;
}
