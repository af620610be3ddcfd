// Insert and select throughput through the wrapper (cached statement, one transaction) and through the
// plain C API, on the same schema, rows, open flags and pragmas. Compare the pairs:
//   BM_insert_wrapper / BM_insert_raw and BM_select_wrapper / BM_select_raw.
// On a shared machine run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// and compare the medians.

#include <lumo/sqlite3pp/sqlite3pp.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace sq = lumo::sqlite3pp;

constexpr int row_count = 20000;

struct row_data {
    std::string name;
    double value;
    std::int64_t n;
};

const std::vector<row_data>& rows() {
    static const std::vector<row_data> data = [] {
        std::vector<row_data> out;
        out.reserve(row_count);
        for (int i = 0; i < row_count; ++i)
            out.push_back({"item-" + std::to_string(i * 7919 % 100003) + "-name", i * 0.25, i * 31LL});
        return out;
    }();
    return data;
}

std::filesystem::path db_path(const char* tag) {
    return std::filesystem::temp_directory_path() /
           ("kivo-sqlite3pp-bench-" + std::to_string(::getpid()) + "-" + tag + ".sqlite");
}

const char* const schema = "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT, value REAL, n INTEGER)";
const char* const setup_pragmas = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";
const char* const insert_sql = "INSERT INTO t(name, value, n) VALUES(?, ?, ?)";
const char* const select_sql = "SELECT id, name, value, n FROM t";

// The same connection set-up for both sides: wrapper flags, same pragmas and schema.
sqlite3* open_raw(const std::filesystem::path& p) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(p.c_str(), &h, sq::database::read_write_flags, nullptr);
    sqlite3_extended_result_codes(h, 1);
    sqlite3_exec(h, setup_pragmas, nullptr, nullptr, nullptr);
    sqlite3_exec(h, schema, nullptr, nullptr, nullptr);
    return h;
}

sq::database open_wrapped(const std::filesystem::path& p) {
    sq::database db = sq::database::open(p, sq::database::read_write_flags);
    sqlite3_exec(db.handle(), setup_pragmas, nullptr, nullptr, nullptr);
    db.execute(schema);
    return db;
}

void fill(sqlite3* h) {
    sqlite3_exec(h, "DELETE FROM t; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, insert_sql, -1, &s, nullptr);
    for (const auto& r : rows()) {
        sqlite3_bind_text64(s, 1, r.name.data(), r.name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_double(s, 2, r.value);
        sqlite3_bind_int64(s, 3, r.n);
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_insert_raw(benchmark::State& state) {
    const auto p = db_path("insert-raw");
    sqlite3* h = open_raw(p);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, insert_sql, -1, &s, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(h, "DELETE FROM t", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& r : rows()) {
            sqlite3_bind_text64(s, 1, r.name.data(), r.name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_double(s, 2, r.value);
            sqlite3_bind_int64(s, 3, r.n);
            if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("insert failed");
            benchmark::DoNotOptimize(sqlite3_last_insert_rowid(h));
            sqlite3_reset(s);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    sqlite3_finalize(s);
    sqlite3_close_v2(h);
    std::filesystem::remove(p);
}

void BM_insert_wrapper(benchmark::State& state) {
    const auto p = db_path("insert-wrapper");
    sq::database db = open_wrapped(p);
    sq::cached_statement insert(db.prepare(insert_sql));
    for (auto _ : state) {
        state.PauseTiming();
        db.execute("DELETE FROM t");
        state.ResumeTiming();
        sq::transaction tx(db);
        auto g = insert.acquire();
        for (const auto& r : rows()) {
            g->bind(1, sq::value(std::string_view(r.name)));
            g->bind(2, sq::value(r.value));
            g->bind(3, sq::value(r.n));
            auto res = g.execute_with_retry();
            benchmark::DoNotOptimize(res.last_insert_rowid());
        }
        g.release();
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    std::filesystem::remove(p);
}

void BM_select_raw(benchmark::State& state) {
    const auto p = db_path("select-raw");
    sqlite3* h = open_raw(p);
    fill(h);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, select_sql, -1, &s, nullptr);
    for (auto _ : state) {
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        std::int64_t sum = 0;
        double total = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            sum += sqlite3_column_int64(s, 0);
            const auto* text = sqlite3_column_text(s, 1);
            const int size = sqlite3_column_bytes(s, 1);
            bytes += text ? static_cast<std::size_t>(size) : 0;
            total += sqlite3_column_double(s, 2);
            sum += sqlite3_column_int64(s, 3);
        }
        sqlite3_reset(s);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    sqlite3_finalize(s);
    sqlite3_close_v2(h);
    std::filesystem::remove(p);
}

void BM_select_wrapper(benchmark::State& state) {
    const auto p = db_path("select-wrapper");
    sq::database db = open_wrapped(p);
    fill(db.handle());
    sq::cached_statement select(db.prepare(select_sql));
    for (auto _ : state) {
        sq::transaction tx(db);
        std::int64_t sum = 0;
        double total = 0;
        std::size_t bytes = 0;
        {
            auto g = select.acquire();
            auto res = g.execute_with_retry();
            for (const sq::row& r : res) {
                sum += r[0].as_int64();
                bytes += r[1].text_bytes().size();
                total += r[2].as_double();
                sum += r[3].as_int64();
            }
        }
        tx.commit();
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
    std::filesystem::remove(p);
}

BENCHMARK(BM_insert_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_select_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_select_wrapper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
