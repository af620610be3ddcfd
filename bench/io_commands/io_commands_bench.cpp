// The "io" command area in-process, JSON text in and frame text out, each figure against an anchor measured in the
// same run:
//   - BM_io_read/<n>: `io.read` of n cached items (request text to response frame) against the I/O server's batch
//     read (`read_items`) on prepared requests of the same items. Both are timed in every iteration, one after the
//     other; the iteration time is the command's, "anchor_ms" the batch read's, "ratio" command / anchor.
//   - BM_io_write/<n>/<sources>: `io.write` of n items spread over that many sources against `write_items` alone on
//     prepared requests, timed the same way.
//   - BM_subscribe/<n>: one client subscribes n aliases; the time until every alias had its first "item.info",
//     against n plain subscribers of n other aliases subscribed through the project until all are active.
//   - BM_fan_out/<clients>/<aliases>/<changes per second>/<changes>/<pool>/<text>: every client subscribes the
//     same aliases; changes are pushed at the given pace through the plug-in's value callback, as numbers or (with
//     <text> 1) as texts of 31 characters. With <pool> 1 the clients' writers run on a pool of their own (one strand
//     each), as WebSocket sessions do; with 0 they write on the thread that queued the frame, which leaves the
//     server's own cost. Reported: p50/p99 from the moment a change was due to the moment its frame left the queue, values per
//     "io.values" frame, allocations per delivered value, and the pushing thread's time per change against the same
//     changes delivered to as many plain subscribers of other aliases ("ratio").
// Heap allocations are counted with replaced global operators new (the plain and the aligned forms, which the I/O
// SDK's blocks use).
//
// `--smoke` (or a minimal time below 0.01 s, as the test script's smoke run passes) runs small sizes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/io_commands/testing/io_api_harness.hpp>
#include <lumo/kivo/io_server/item_subscription.hpp>
#include <lumo/kivo/subscriber/subscriber.hpp>

#include "../support/benchmark_main.hpp"

// Every allocation is counted; the replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
// The I/O SDK takes its blocks (texts, results) through the aligned forms.
void* operator new(std::size_t size, std::align_val_t alignment) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace lumo::kivo;
namespace sdk = lumo::iosdk::v2;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

bool g_smoke = false;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

sdk::io_data_value good(sdk::io_value v) {
    return sdk::io_data_value(std::move(v), sdk::io_timestamp(1), sdk::io_data_value::value_quality::good);
}

std::string alias_of(char prefix, std::size_t i) { return fmt::format("{}{:05d}", prefix, i); }

std::string request_text(std::uint64_t id, std::string_view cmd, const std::string& data) {
    return fmt::format(R"({{"id":{},"cmd":"{}","data":{}}})", id, cmd, data);
}

constexpr std::string_view info_prefix = R"({"cmd":"item.info")";
constexpr std::string_view values_prefix = R"({"cmd":"io.values")";

// The session's writer for one client: it takes every queued text, stamps it, counts it (and "item.info" frames
// apart) and keeps it when asked to. Inline it writes on the thread that queued the text; otherwise it writes on a
// strand of the given executor, as a WebSocket session does. The writer may run after this object is gone, so it
// owns its state.
class frame_sink {
public:
    struct frame {
        clock_type::time_point at;
        std::string text;
    };

    frame_sink(std::shared_ptr<client_context> client, std::optional<asio::any_io_executor> executor)
        : client_(std::move(client)), state_(std::make_shared<state>()) {
        state_->client = client_;
        if (executor) {
            state_->strand.emplace(asio::make_strand(*executor));
            client_->get_connection().set_writer_wakeup([s = state_] {
                if (!s->scheduled.exchange(true))
                    asio::post(*s->strand, [s] {
                        s->scheduled.store(false);
                        s->drain();
                    });
            });
        } else {
            client_->get_connection().set_writer_wakeup([s = state_] { s->drain(); });
        }
    }
    frame_sink(const frame_sink&) = delete;
    frame_sink& operator=(const frame_sink&) = delete;
    ~frame_sink() { client_->get_connection().set_writer_wakeup({}); }

    const std::shared_ptr<client_context>& client() const noexcept { return client_; }
    void send(std::string_view text) { client_->on_message(text); }

    std::uint64_t frames() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }
    std::uint64_t infos() const {
        std::lock_guard lock(state_->mutex);
        return state_->infos;
    }
    // Waits until `count` frames were written; false after 30 s.
    bool wait_frames(std::uint64_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->frames >= count; });
    }
    bool wait_infos(std::uint64_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->infos >= count; });
    }
    // Keeps the "io.values" frames written from now on, with room reserved for `expected` of them.
    void keep_values(std::size_t expected) {
        std::lock_guard lock(state_->mutex);
        state_->kept.clear();
        state_->kept.reserve(expected);
        state_->keep = true;
    }
    std::vector<frame> take_kept() {
        std::lock_guard lock(state_->mutex);
        state_->keep = false;
        return std::move(state_->kept);
    }
    std::string last() const {
        std::lock_guard lock(state_->mutex);
        return state_->last;
    }

private:
    struct state {
        std::weak_ptr<client_context> client;
        std::optional<asio::strand<asio::any_io_executor>> strand;
        std::atomic<bool> scheduled{false};
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t frames = 0;
        std::uint64_t infos = 0;
        bool keep = false;
        std::vector<frame> kept;
        std::string last;

        void drain() {
            const auto owner = client.lock();
            if (!owner) return;
            auto& connection = owner->get_connection();
            std::string text;
            while (connection.pop(text)) {
                const auto now = clock_type::now();
                {
                    std::lock_guard lock(mutex);
                    ++frames;
                    if (std::string_view(text).starts_with(info_prefix))
                        ++infos;
                    else if (keep && std::string_view(text).starts_with(values_prefix))
                        kept.push_back({now, std::move(text)});
                    else
                        last.swap(text);
                }
                changed.notify_all();
                connection.write_done();
            }
        }
    };

    std::shared_ptr<client_context> client_;
    std::shared_ptr<state> state_;
};

// A client of the harness whose frames go to a frame_sink instead of the harness's capturing session.
std::unique_ptr<frame_sink> connect(testing::io_api_harness& h,
                                    std::optional<asio::any_io_executor> executor = std::nullopt) {
    auto& c = h.connect();
    c.session.reset();
    return std::make_unique<frame_sink>(c.context, executor);
}

std::string alias_array(const std::vector<std::string>& aliases) { return lumo::json(aliases).dump(); }

// Defines n items "<prefix>00000"... on the sources, round robin, each with a cached value at its source.
std::vector<std::string> define_items(testing::io_api_harness& h,
                                      const std::vector<std::pair<std::string, io_test::fake_extension::ptr>>& sources,
                                      char prefix, std::size_t n) {
    std::vector<std::string> aliases;
    aliases.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto alias = alias_of(prefix, i);
        const auto& [name, extension] = sources[i % sources.size()];
        h.define(alias, name);
        extension->set_value(sdk::plc_identifier(alias), good(sdk::io_value(static_cast<double>(i) + 0.5)));
        aliases.push_back(std::move(alias));
    }
    return aliases;
}

// Subscribes the aliases through the client and waits for their first "item.info"; the seconds it took.
double subscribe_all(frame_sink& client, const std::vector<std::string>& aliases, std::uint64_t id) {
    const auto infos = client.infos();
    const auto start = clock_type::now();
    client.send(request_text(id, "io.subscribe", alias_array(aliases)));
    if (!client.wait_infos(infos + aliases.size())) throw std::runtime_error("subscription did not complete");
    return seconds_between(start, clock_type::now());
}

// ------------------------------------------------------------------ io.read

struct read_world {
    testing::io_api_harness h;
    io_test::fake_extension::ptr fake;
    std::unique_ptr<frame_sink> holder;  // keeps the items subscribed, hence cached
    std::unique_ptr<frame_sink> reader;
    std::vector<std::string> aliases;
    std::vector<io_server::item_request> prepared;
    std::string data;
    std::uint64_t next_id = 1;

    explicit read_world(std::size_t n) {
        fake = h.add_source("fake");
        aliases = define_items(h, {{"fake", fake}}, 'r', n);
        holder = connect(h);
        reader = connect(h);
        subscribe_all(*holder, aliases, next_id++);
        const auto& server = h.project()->io_server();
        prepared.reserve(n);
        for (const auto& alias : aliases) {
            auto item = server->find_item(alias);
            if (!item) throw std::runtime_error("item not cached: " + alias);
            prepared.emplace_back(std::move(item));
        }
        data = alias_array(aliases);
    }
};

std::map<std::size_t, std::unique_ptr<read_world>> g_read_worlds;

void BM_io_read(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto& slot = g_read_worlds[n];
    if (!slot) slot = std::make_unique<read_world>(n);
    auto& w = *slot;
    const auto& server = w.h.project()->io_server();
    double command = 0, anchor = 0;
    std::uint64_t allocations = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = request_text(w.next_id++, "io.read", w.data);
        const auto expected = w.reader->frames() + 1;
        const auto a0 = g_allocations.load();
        const auto t0 = clock_type::now();
        w.reader->send(text);
        if (!w.reader->wait_frames(expected)) {
            state.SkipWithError("no response");
            return;
        }
        const auto t1 = clock_type::now();
        allocations += g_allocations.load() - a0;
        server->read_items(w.prepared);
        const auto t2 = clock_type::now();
        command += seconds_between(t0, t1);
        anchor += seconds_between(t1, t2);
        state.SetIterationTime(seconds_between(t0, t1));
        w.fake->clear_calls();
    }
    bytes = w.reader->last().size();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["cmd_ms"] = command / iterations * 1e3;
    state.counters["anchor_ms"] = anchor / iterations * 1e3;
    state.counters["ratio"] = anchor > 0 ? command / anchor : 0;
    state.counters["allocs_per_item"] = static_cast<double>(allocations) / iterations / static_cast<double>(n);
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}

// ------------------------------------------------------------------ io.write

struct write_world {
    testing::io_api_harness h;
    std::vector<std::pair<std::string, io_test::fake_extension::ptr>> sources;
    std::unique_ptr<frame_sink> holder;
    std::unique_ptr<frame_sink> writer;
    std::vector<std::string> aliases;
    std::vector<std::shared_ptr<io_item>> items;
    std::uint64_t next_id = 1;

    write_world(std::size_t n, std::size_t source_count) {
        for (std::size_t s = 0; s < source_count; ++s) {
            auto name = fmt::format("source{}", s);
            sources.emplace_back(name, h.add_source(name));
        }
        aliases = define_items(h, sources, 'w', n);
        holder = connect(h);
        writer = connect(h);
        subscribe_all(*holder, aliases, next_id++);
        for (const auto& alias : aliases) {
            auto item = h.project()->io_server()->find_item(alias);
            if (!item) throw std::runtime_error("item not cached: " + alias);
            items.push_back(std::move(item));
        }
    }
};

std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<write_world>> g_write_worlds;

void BM_io_write(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto source_count = static_cast<std::size_t>(state.range(1));
    auto& slot = g_write_worlds[{n, source_count}];
    if (!slot) slot = std::make_unique<write_world>(n, source_count);
    auto& w = *slot;
    const auto& server = w.h.project()->io_server();
    const auto writer_guid = sdk::guid::make_random();
    double command = 0, anchor = 0;
    std::uint64_t allocations = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        ++round;
        lumo::json values = lumo::json::object();
        for (const auto& alias : w.aliases) values[alias] = round;
        const auto text = request_text(w.next_id++, "io.write", lumo::json{{"values", std::move(values)}}.dump());
        std::vector<io_server::write_request> requests;
        requests.reserve(n);
        for (const auto& item : w.items) requests.emplace_back(item, sdk::io_value(-round));

        const auto expected = w.writer->frames() + 1;
        const auto a0 = g_allocations.load();
        const auto t0 = clock_type::now();
        w.writer->send(text);
        if (!w.writer->wait_frames(expected)) {
            state.SkipWithError("no response");
            return;
        }
        const auto t1 = clock_type::now();
        allocations += g_allocations.load() - a0;
        server->write_items(requests, writer_guid);
        const auto t2 = clock_type::now();
        command += seconds_between(t0, t1);
        anchor += seconds_between(t1, t2);
        state.SetIterationTime(seconds_between(t0, t1));
        for (auto& [name, extension] : w.sources) extension->clear_calls();
    }
    // Every entry of the last answer succeeded: no error at all, neither for the command nor for an alias.
    if (w.writer->last().find("errc") != std::string::npos) {
        state.SkipWithError(("write failed: " + w.writer->last().substr(0, 300)).c_str());
        return;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["cmd_ms"] = command / iterations * 1e3;
    state.counters["anchor_ms"] = anchor / iterations * 1e3;
    state.counters["ratio"] = anchor > 0 ? command / anchor : 0;
    state.counters["allocs_per_item"] = static_cast<double>(allocations) / iterations / static_cast<double>(n);
}

// ------------------------------------------------------------------ subscriptions

// A subscriber without a client: counts its activation and its values.
class counting_subscriber final : public subscriber {
public:
    explicit counting_subscriber(std::shared_ptr<std::atomic<std::uint64_t>> active,
                                 std::shared_ptr<std::atomic<std::uint64_t>> values)
        : active_(std::move(active)), values_(std::move(values)) {}

protected:
    void on_status_changed(subscription_status status) override {
        if (status == subscription_status::active) active_->fetch_add(1, std::memory_order_relaxed);
    }
    void on_value_changed(const sdk::io_data_value& value, sdk::guid) override {
        benchmark::DoNotOptimize(value.value().type().type);
        values_->fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> active_;
    std::shared_ptr<std::atomic<std::uint64_t>> values_;
};

// Plain subscribers of the project, `copies` of each alias; the handles and the counters.
struct plain_subscribers {
    std::shared_ptr<std::atomic<std::uint64_t>> active = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> values = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<item_subscription> handles;

    void subscribe(Project& project, const std::vector<std::string>& aliases, std::size_t copies) {
        for (std::size_t c = 0; c < copies; ++c) {
            std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries;
            entries.reserve(aliases.size());
            for (const auto& alias : aliases)
                entries.emplace_back(alias, std::make_shared<counting_subscriber>(active, values));
            for (auto& handle : project.subscribe_items(std::move(entries))) handles.push_back(std::move(handle));
        }
    }
    bool wait_active(std::uint64_t count) const {
        const auto end = clock_type::now() + std::chrono::seconds(30);
        while (active->load() < count) {
            if (clock_type::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

void BM_subscribe(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    double command = 0, anchor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<testing::io_api_harness>();
        auto fake = h->add_source("fake");
        const auto client_aliases = define_items(*h, {{"fake", fake}}, 's', n);
        const auto plain_aliases = define_items(*h, {{"fake", fake}}, 't', n);
        auto client = connect(*h);
        plain_subscribers plain;
        state.ResumeTiming();

        command = subscribe_all(*client, client_aliases, 1);
        state.SetIterationTime(command);

        const auto t0 = clock_type::now();
        plain.subscribe(*h->project(), plain_aliases, 1);
        if (!plain.wait_active(n)) {
            state.SkipWithError("plain subscriptions did not become active");
            return;
        }
        anchor = seconds_between(t0, clock_type::now());

        state.PauseTiming();
        plain.handles.clear();
        client.reset();
        h.reset();
        state.ResumeTiming();
    }
    state.counters["cmd_ms"] = command * 1e3;
    state.counters["anchor_ms"] = anchor * 1e3;
    state.counters["ratio"] = anchor > 0 ? command / anchor : 0;
}

// ------------------------------------------------------------------ fan-out

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Pushes `changes` values at `rate` per second, round robin over the aliases, each value the change's number. The
// due time of each change goes to `due`; the pushing thread's time per change is returned.
double push_changes(io_test::fake_extension& fake, const std::vector<std::string>& aliases, std::size_t changes,
                    double rate, bool text, std::vector<clock_type::time_point>& due) {
    std::vector<sdk::plc_identifier> ids;
    for (const auto& alias : aliases) ids.emplace_back(alias);
    due.resize(changes);
    const auto period = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto start = clock_type::now() + std::chrono::milliseconds(1);
    double busy = 0;
    for (std::size_t k = 0; k < changes; ++k) {
        due[k] = start + period * static_cast<std::int64_t>(k);
        std::this_thread::sleep_until(due[k]);
        auto value = text ? good(sdk::io_value(fmt::format("change {:024d}", k)))
                          : good(sdk::io_value(static_cast<std::int64_t>(k)));
        const auto t0 = clock_type::now();
        fake.push_now(ids[k % ids.size()], value);
        busy += seconds_between(t0, clock_type::now());
    }
    return busy / static_cast<double>(changes);
}

void BM_fan_out(benchmark::State& state) {
    const auto client_count = static_cast<std::size_t>(state.range(0));
    const auto alias_count = static_cast<std::size_t>(state.range(1));
    const auto rate = static_cast<double>(state.range(2));
    const auto changes = static_cast<std::size_t>(state.range(3));
    const bool pooled = state.range(4) != 0;
    const bool text = state.range(5) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        asio::thread_pool writers(pooled ? 4 : 1);
        auto h = std::make_unique<testing::io_api_harness>();
        auto fake = h->add_source("fake");
        std::vector<std::string> client_aliases, plain_aliases;
        for (std::size_t i = 0; i < alias_count; ++i) {
            client_aliases.push_back(alias_of('f', i));
            plain_aliases.push_back(alias_of('g', i));
        }
        for (const auto* set : {&client_aliases, &plain_aliases})
            for (const auto& alias : *set) {
                h->define(alias, "fake");
                // Of the kind the changes have: a change of type would send "item.info" again.
                fake->set_value(sdk::plc_identifier(alias), text ? good(sdk::io_value(fmt::format("change {}", -1)))
                                                                 : good(sdk::io_value(std::int64_t{-1})));
            }
        std::vector<std::unique_ptr<frame_sink>> clients;
        const auto subscribe_text = request_text(1, "io.subscribe", alias_array(client_aliases));
        for (std::size_t c = 0; c < client_count; ++c) {
            clients.push_back(pooled ? connect(*h, writers.get_executor()) : connect(*h));
            clients.back()->send(subscribe_text);
        }
        for (auto& c : clients)
            if (!c->wait_infos(alias_count)) {
                state.SkipWithError("clients did not subscribe");
                return;
            }
        plain_subscribers plain;
        plain.subscribe(*h->project(), plain_aliases, client_count);
        if (!plain.wait_active(client_count * alias_count)) {
            state.SkipWithError("plain subscriptions did not become active");
            return;
        }
        fake->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // first values written
        for (auto& c : clients) c->keep_values(changes + 16);
        state.ResumeTiming();

        // The anchor: the same changes delivered to plain subscribers.
        std::vector<clock_type::time_point> due;
        const auto plain_values_before = plain.values->load();
        const auto plain_allocations_before = g_allocations.load();
        const double plain_per_change = push_changes(*fake, plain_aliases, changes, rate, text, due);
        const auto plain_allocations = g_allocations.load() - plain_allocations_before;
        const auto plain_values = plain.values->load() - plain_values_before;

        // The clients.
        const auto allocations_before = g_allocations.load();
        const double per_change = push_changes(*fake, client_aliases, changes, rate, text, due);
        // Done once the writers are idle: no frame written for 20 ms (bounded).
        const auto end = clock_type::now() + std::chrono::seconds(30);
        for (std::uint64_t seen = 0;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::uint64_t total = 0;
            for (const auto& c : clients) total += c->frames();
            if (total == seen || clock_type::now() > end) break;
            seen = total;
        }
        const auto allocations = g_allocations.load() - allocations_before;
        state.PauseTiming();
        std::uint64_t delivered = 0;
        std::vector<double> latencies;
        std::vector<double> per_frame;
        latencies.reserve(changes * client_count);
        for (auto& c : clients) {
            for (const auto& f : c->take_kept()) {
                const auto frame = lumo::json::parse(f.text);
                std::size_t count = 0;
                for (const auto& [alias, value] : frame["data"].items()) {
                    const auto k =
                        value.is_string() ? std::stoll(value.get<std::string>().substr(7)) : value.get<std::int64_t>();
                    if (k < 0 || static_cast<std::size_t>(k) >= changes) continue;
                    latencies.push_back(seconds_between(due[static_cast<std::size_t>(k)], f.at));
                    ++count;
                }
                if (count) per_frame.push_back(static_cast<double>(count));
                delivered += count;
            }
        }
        double frames_mean = 0;
        for (double v : per_frame) frames_mean += v;
        frames_mean = per_frame.empty() ? 0 : frames_mean / static_cast<double>(per_frame.size());
        state.counters["p50_ms"] = percentile(latencies, 0.50) * 1e3;
        state.counters["p99_ms"] = percentile(latencies, 0.99) * 1e3;
        state.counters["values_per_frame"] = frames_mean;
        state.counters["delivered"] = static_cast<double>(delivered);
        state.counters["expected"] = static_cast<double>(changes * client_count);
        state.counters["allocs_per_value"] = delivered ? static_cast<double>(allocations) / delivered : 0;
        state.counters["push_us_per_change"] = per_change * 1e6;
        state.counters["anchor_push_us_per_change"] = plain_per_change * 1e6;
        state.counters["anchor_allocs_per_value"] =
            plain_values ? static_cast<double>(plain_allocations) / static_cast<double>(plain_values) : 0;
        state.counters["ratio"] = plain_per_change > 0 ? per_change / plain_per_change : 0;
        plain.handles.clear();
        clients.clear();
        h.reset();
        writers.join();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto args = bench_support::arguments_with_smoke_time(argc, argv, g_smoke);
    const std::vector<std::int64_t> read_sizes =
        g_smoke ? std::vector<std::int64_t>{100, 1000} : std::vector<std::int64_t>{1000, 10000};
    // A read of 10k items takes longer than the minimal time: a fixed count keeps one slow iteration from standing
    // alone.
    for (const auto n : read_sizes) {
        auto* b = benchmark::RegisterBenchmark("BM_io_read", BM_io_read)->Arg(n)->UseManualTime();
        b->Unit(benchmark::kMillisecond);
        if (n >= 10000) b->Iterations(3);
    }
    for (const std::int64_t sources : {1, 10})
        benchmark::RegisterBenchmark("BM_io_write", BM_io_write)
            ->Args({g_smoke ? 100 : 1000, sources})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_subscribe", BM_subscribe)
        ->Arg(g_smoke ? 1000 : 10000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // {clients, aliases, changes per second, changes, writers on a pool, text values}. A thousand clients take far
    // longer than the changes' second to deliver one second of changes, so they get a tenth of a second's worth.
    const std::vector<std::vector<std::int64_t>> fan_outs =
        g_smoke ? std::vector<std::vector<std::int64_t>>{{50, 100, 1000, 50, 1, 0}, {50, 100, 1000, 50, 0, 1}}
                : std::vector<std::vector<std::int64_t>>{{100, 100, 1000, 1000, 1, 0},
                                                         {1000, 100, 1000, 100, 1, 0},
                                                         {1000, 100, 1000, 100, 0, 0},
                                                         {1000, 100, 1000, 100, 0, 1}};
    for (const auto& args : fan_outs)
        benchmark::RegisterBenchmark("BM_fan_out", BM_fan_out)
            ->Args(args)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    const int status = bench_support::run_benchmarks(args);
    g_read_worlds.clear();
    g_write_worlds.clear();
    return status;
}
