// ZIP stream writer throughput against zlib's raw deflate of the same bytes: the writer adds
// file reading, CRC-32, headers and descriptors on top of the compression itself.
#include <lumo/utils/zip/stream_writer.hpp>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t data_size = 16 << 20;

// Log-like text (compresses well) or random bytes (does not).
const std::string& sample(bool text) {
    static const std::string texts = [] {
        std::string s;
        std::mt19937 gen(7);
        while (s.size() < data_size)
            s += "2026-12-17 18:00:" + std::to_string(gen() % 60) + " [info] item " + std::to_string(gen() % 5000) +
                 " changed to " + std::to_string(gen() % 100000) + "\n";
        s.resize(data_size);
        return s;
    }();
    static const std::string noise = [] {
        std::string s(data_size, '\0');
        std::mt19937 gen(11);
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return text ? texts : noise;
}

const std::filesystem::path& sample_file(bool text) {
    static const auto make = [](bool t) {
        const auto p = std::filesystem::temp_directory_path() /
                       ("kivo-zip-bench-" + std::to_string(::getpid()) + (t ? "-text" : "-noise"));
        std::ofstream(p, std::ios::binary).write(sample(t).data(), static_cast<std::streamsize>(data_size));
        return p;
    };
    static const auto text_file = make(true);
    static const auto noise_file = make(false);
    return text ? text_file : noise_file;
}

void BM_ZipWriter(benchmark::State& state) {
    const bool text = state.range(0) != 0;
    const auto& path = sample_file(text);
    std::vector<char> buf(static_cast<std::size_t>(state.range(1)));
    std::size_t archive = 0;
    for (auto _ : state) {
        lumo::archive::zip::stream_writer w;
        std::error_code ec;
        w.add_entry(path, "data.bin", ec);
        w.finish();
        archive = 0;
        while (const std::size_t n = w.read(buf.data(), buf.size(), ec)) archive += n;
        if (ec) state.SkipWithError("writer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
    state.counters["ratio"] = static_cast<double>(archive) / data_size;
}

void BM_RawDeflate(benchmark::State& state) {
    const std::string& in = sample(state.range(0) != 0);
    std::vector<unsigned char> out(static_cast<std::size_t>(state.range(1)));
    std::size_t produced = 0;
    for (auto _ : state) {
        z_stream s{};
        deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<uInt>(in.size());
        produced = 0;
        int rc;
        do {
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&s, Z_FINISH);
            produced += out.size() - s.avail_out;
        } while (rc == Z_OK || rc == Z_BUF_ERROR);
        deflateEnd(&s);
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
    state.counters["ratio"] = static_cast<double>(produced) / data_size;
}

}  // namespace

// Arguments: text (1) or random (0) data; caller buffer size (4096 as the downloads use).
BENCHMARK(BM_ZipWriter)->Args({1, 4096})->Args({0, 4096})->Args({1, 65536})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDeflate)->Args({1, 4096})->Args({0, 4096})->Args({1, 65536})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    for (bool t : {true, false}) std::filesystem::remove(sample_file(t), ec);
    return 0;
}
