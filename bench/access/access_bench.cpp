// The access check of a caller with ten groups over a project tree under the default access list, against the floor
// of the same walk without any access check, in the same run; and one page of user.list over 10000 users (a filter,
// two sort keys, a page of 50) against the floor of copying the users, which the command does anyway when the realm
// hands them over. The list benchmark reports the peak of heap bytes the call held beyond its input.
//
// Run with --benchmark_min_time=0.05 for a quick pass.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/access/default_access.hpp>
#include <lumo/kivo/access_commands/access_commands.hpp>
#include <lumo/kivo/admin_commands/admin_commands.hpp>
#include <lumo/kivo/api/api_manager.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_alloc(void* p) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto now = live_bytes.fetch_add(size) + size;
    auto peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) {
        note_alloc(p);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace access_bench {

using namespace lumo::kivo;

struct fake_project final : api::project_services {
    std::string project_name = "bench";
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool is_workspace() const override { return false; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

// Every command path of a project tree, with the default access list on its nodes as a loading project puts it.
struct project_tree {
    boost::asio::thread_pool pool{1};
    std::shared_ptr<fake_project> project = std::make_shared<fake_project>();
    project_tree() {
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        command_registry registry;
        build_project_command_tree(registry, *project, *project->manager);
        const auto& tree = project->manager->tree();
        for (const auto& [path, entry] : default_api_acl().root) {
            const api::command_path command{path};
            std::error_code error;
            const auto node = tree.resolve(command.segments(), error);
            if (!node) continue;
            std::lock_guard lock(node->access_mutex);
            node->default_access = entry.default_;
            for (const auto& [group, value] : entry.groups)
                node->access_map.insert_or_assign(api::node::key_type(group), value);
        }
    }
    ~project_tree() {
        project->manager->shutdown();
        pool.join();
    }
};

project_tree& tree() {
    static project_tree t;
    return t;
}

// Ten groups, the granting ones last, as a member of many groups has them.
std::vector<auth_id> ten_groups() {
    std::vector<auth_id> groups;
    for (int i = 0; i < 8; ++i) groups.push_back({{}, "plant_" + std::to_string(i), "realm"});
    groups.push_back({{}, "@user", "realm"});
    groups.push_back({{}, "admin", "realm"});
    return groups;
}

constexpr const char* path = "recipe.template.get";

void BM_floor_walk_without_check(benchmark::State& state) {
    const auto& t = tree().project->manager->tree();
    for (auto _ : state) {
        const api::command_path p{std::string(path)};
        std::error_code error;
        benchmark::DoNotOptimize(t.resolve(p.segments(), error));
    }
}

void BM_resolve_checked_ten_groups(benchmark::State& state) {
    const auto& t = tree().project->manager->tree();
    const auto groups = ten_groups();
    for (auto _ : state) benchmark::DoNotOptimize(kivoshell3::acl::test_access(t, path, groups));
}

std::vector<user_info> users(std::size_t n) {
    static const char* const last_names[] = {"Smith", "Jones", "Adams", "Brown", "Clark", "Young", "Hill"};
    std::vector<user_info> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        user_info u;
        u.username = "user_" + std::to_string((i * 7919) % n);
        u.realm = "internal";
        u.first_name = "First" + std::to_string(i % 211);
        u.last_name = last_names[i % 7];
        u.description = "operator of line " + std::to_string(i % 13);
        u.disabled = i % 10 == 0;
        u.groups.push_back({{}, "@user", "builtin"});
        out.push_back(std::move(u));
    }
    return out;
}

const std::vector<user_info>& source() {
    static const auto r = users(10000);
    return r;
}

kivoshell3::filter_parameters page_query() {
    return lumo::serialization::read_or_throw<kivoshell3::filter_parameters>(lumo::json::parse(R"({
        "filter": {"clauses": [{"column": "username", "mode": "AND", "clauses": [{"operator": "like", "value": "user_%1%"}]}]},
        "sort": [{"column": "last_name", "order": "DESC"}, {"column": "first_name", "order": "ASC"}],
        "limit": 50, "offset": 100})"));
}

void BM_floor_copy_users(benchmark::State& state) {
    for (auto _ : state) {
        auto copy = source();
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_user_list_page_of_10k(benchmark::State& state) {
    const auto query = page_query();
    std::int64_t held = 0;
    for (auto _ : state) {
        auto copy = source();
        state.PauseTiming();
        const auto base = live_bytes.load();
        peak_bytes.store(base);
        state.ResumeTiming();
        auto page = kivoshell3::user::list_page(std::move(copy), query);
        benchmark::DoNotOptimize(page.users.data());
        held = std::max(held, peak_bytes.load() - base);
    }
    state.counters["bytes_held_beyond_input"] = static_cast<double>(held);
}

BENCHMARK(BM_floor_walk_without_check);
BENCHMARK(BM_resolve_checked_ten_groups);
BENCHMARK(BM_floor_copy_users)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_user_list_page_of_10k)->Unit(benchmark::kMicrosecond);

}  // namespace access_bench

BENCHMARK_MAIN();
