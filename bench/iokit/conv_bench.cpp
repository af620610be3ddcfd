// Cost of the value type's hot paths: copies, scalar conversions and whole-array conversions.

#include <cstring>

#include <benchmark/benchmark.h>

#include <lumo/iosdk/v2/io_value.hpp>

namespace sdk = lumo::iosdk::v2;
using sdk::io_value;
using sdk::utility::array;

namespace {

constexpr std::uint64_t million = 1'000'000;

template <class T>
array<T> filled(std::uint64_t n) {
    array<T> a(n);
    for (std::uint64_t i = 0; i < n; ++i) a[i] = static_cast<T>(i % 1000);
    return a;
}

void copy_value(benchmark::State& state, const io_value& source) {
    for (auto _ : state) {
        io_value copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

template <class T>
void get_as(benchmark::State& state, const io_value& source) {
    sdk::io_error error;
    for (auto _ : state) {
        T r = sdk::detail::get_as<T>(source, error);
        benchmark::DoNotOptimize(r);
    }
    if (error.code() != 0) state.SkipWithError("conversion failed");
}

void bm_copy_int(benchmark::State& s) { copy_value(s, io_value(42)); }
void bm_copy_text(benchmark::State& s) { copy_value(s, io_value("pump station 7")); }
void bm_copy_double_array_1k(benchmark::State& s) { copy_value(s, io_value(filled<double>(1000))); }

void bm_int_to_double(benchmark::State& s) { get_as<double>(s, io_value(123456)); }
void bm_double_to_int(benchmark::State& s) { get_as<int>(s, io_value(123456.0)); }
void bm_text_to_int(benchmark::State& s) { get_as<int>(s, io_value("123456")); }
void bm_text_to_double(benchmark::State& s) { get_as<double>(s, io_value("3.14159265358979")); }
void bm_double_to_text(benchmark::State& s) { get_as<sdk::utility::string>(s, io_value(3.14159265358979)); }

// One million int elements into an int array: a bulk copy into a fresh block.
void bm_array_same_representation_1m(benchmark::State& state) {
    io_value const source(filled<int>(million));
    sdk::io_error error;
    for (auto _ : state) {
        auto r = sdk::detail::get_as<array<int>>(source, error);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * million * sizeof(int)));
}

// The same bytes, also into a fresh block from the SDK allocator: the floor for the conversion above.
void bm_memcpy_fresh_block_1m(benchmark::State& state) {
    auto const source = filled<int>(million);
    std::size_t const bytes = million * sizeof(int);
    for (auto _ : state) {
        void* block = sdk::detail::allocate_or_throw(bytes);
        std::memcpy(block, source.data(), bytes);
        benchmark::DoNotOptimize(block);
        sdk::detail::release_block(block, bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Into a buffer that stays warm: memory bandwidth alone.
void bm_memcpy_warm_1m(benchmark::State& state) {
    auto const source = filled<int>(million);
    array<int> target(million);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), million * sizeof(int));
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * million * sizeof(int)));
}

// Same representation across distinct element types (the 32-bit long carrier into int).
void bm_array_long_to_int_1m(benchmark::State& state) {
    io_value const source(filled<sdk::io_long>(million));
    sdk::io_error error;
    for (auto _ : state) {
        auto r = sdk::detail::get_as<array<int>>(source, error);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * million * sizeof(int)));
}

// Element by element with range checks, for comparison.
void bm_array_int_to_double_1m(benchmark::State& state) {
    io_value const source(filled<int>(million));
    sdk::io_error error;
    for (auto _ : state) {
        auto r = sdk::detail::get_as<array<double>>(source, error);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * million));
}

}  // namespace

BENCHMARK(bm_copy_int);
BENCHMARK(bm_copy_text);
BENCHMARK(bm_copy_double_array_1k);
BENCHMARK(bm_int_to_double);
BENCHMARK(bm_double_to_int);
BENCHMARK(bm_text_to_int);
BENCHMARK(bm_text_to_double);
BENCHMARK(bm_double_to_text);
BENCHMARK(bm_array_same_representation_1m);
BENCHMARK(bm_memcpy_fresh_block_1m);
BENCHMARK(bm_memcpy_warm_1m);
BENCHMARK(bm_array_long_to_int_1m);
BENCHMARK(bm_array_int_to_double_1m);

BENCHMARK_MAIN();
