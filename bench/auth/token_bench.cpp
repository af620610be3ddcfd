// Token create and verify against raw OpenSSL ECDSA sign and verify (SHA-256, same key, same curve, same signing
// input) in the same run, on 1 and 4 threads. Goal: at least 85 % of the anchor's throughput.

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <lumo/kivo/authentication/token_key.hpp>

#include "bench_main.hpp"

namespace {

using lumo::kivo::token_key;

struct fixture {
    std::filesystem::path dir;
    token_key key;
    EVP_PKEY* raw = nullptr;
    std::string token;
    std::string signing_input;
    std::string der;

    fixture() {
        dir = std::filesystem::temp_directory_path() / ("kivo-token-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        key = token_key::load_or_create(dir, *logger);
        BIO* bio = BIO_new_mem_buf(key.private_key_pem().data(), static_cast<int>(key.private_key_pem().size()));
        raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        token = key.create("internal", lumo::iosdk::v2::guid{1, 2}, "0123456789abcdef0123456789abcdef", 300);
        signing_input = token.substr(0, token.rfind('.'));
        der = sign_raw();
    }
    ~fixture() {
        EVP_PKEY_free(raw);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string sign_raw() const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, raw);
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size());
        std::string out(len, '\0');
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
        out.resize(len);
        EVP_MD_CTX_free(md);
        return out;
    }
    bool verify_raw() const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, raw);
        const bool ok =
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok;
    }
};

fixture& shared() {
    static fixture f;
    return f;
}

void BM_token_create(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.key.create("internal", lumo::iosdk::v2::guid{1, 2}, "0123456789abcdef", 300));
    }
}
void BM_openssl_sign(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state) benchmark::DoNotOptimize(f.sign_raw());
}
void BM_token_verify(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state) benchmark::DoNotOptimize(f.key.verify(f.token));
}
void BM_openssl_verify(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state) benchmark::DoNotOptimize(f.verify_raw());
}

BENCHMARK(BM_token_create)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_openssl_sign)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_token_verify)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_openssl_verify)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    shared();
    return auth_bench::run_with_ratios(
        argc, argv,
        {{"BM_token_create/real_time/threads:1", "BM_openssl_sign/real_time/threads:1"},
         {"BM_token_create/real_time/threads:4", "BM_openssl_sign/real_time/threads:4"},
         {"BM_token_verify/real_time/threads:1", "BM_openssl_verify/real_time/threads:1"},
         {"BM_token_verify/real_time/threads:4", "BM_openssl_verify/real_time/threads:4"}});
}
