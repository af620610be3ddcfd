#include <lumo/kivo/project_storage/asset_manifest.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/logger.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/kivo/project_storage/project_storage.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization/json.hpp>

#include "storage_files.hpp"

namespace lumo::kivo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned manifest_file_mode = 0644;

[[noreturn]] void throw_bad_entry(const std::string& where, const char* what) {
    throw std::runtime_error("asset manifest: " + where + ": " + what);
}

asset_manifest::file_entry read_entry(const std::string& name, const lumo::json& value) {
    if (!value.is_object()) throw_bad_entry("files." + name, "invalid type, expected object");
    asset_manifest::file_entry entry;
    auto size = value.find("file_size");
    if (size == value.end()) size = value.find("fileSize");
    if (size == value.end()) throw_bad_entry("files." + name, "missing struct member fileSize");
    if (!size->is_number_unsigned())
        throw_bad_entry("files." + name, "fileSize: invalid type, expected unsigned integer");
    entry.file_size = size->get<std::uint64_t>();
    const auto hash = value.find("hash");
    if (hash == value.end()) throw_bad_entry("files." + name, "missing struct member hash");
    if (!hash->is_string()) throw_bad_entry("files." + name, "hash: invalid type, expected string");
    entry.hash = hash->get<std::string>();
    return entry;
}

// SHA-256 of a file in 4096-byte chunks. An unopenable file digests as empty input; a read error ends the input.
std::string digest_file(const fs::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw lumo::openssl_error("failed to initialize hashing context");
    std::ifstream in(file, std::ios::binary);
    std::array<char, 4096> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        const auto got = in.gcount();
        if (got <= 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            throw lumo::openssl_error("failed to digest more data");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &length) != 1) throw lumo::openssl_error("failed to finalize digest");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(digits[md[i] >> 4]);
        hex.push_back(digits[md[i] & 0xf]);
    }
    return hex;
}

// Digest workers shared by the whole process, apart from the server's own pools.
boost::asio::thread_pool* digest_pool() {
    static const unsigned threads = std::thread::hardware_concurrency();
    if (threads < 2) return nullptr;
    static boost::asio::thread_pool pool(threads - 1);
    return &pool;
}

struct scan_job {
    std::vector<fs::directory_entry> entries;
    std::vector<asset_manifest::file_entry> results;
    std::size_t chunk_size = 1;
    std::size_t chunk_count = 0;
    std::atomic<std::size_t> next_chunk{0};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
    std::size_t helpers = 0;
    std::size_t helpers_done = 0;
    std::exception_ptr error;

    void compute(std::size_t i) {
        std::error_code ec;
        const auto size = entries[i].file_size(ec);
        if (ec) throw fs::filesystem_error("directory_entry::file_size", entries[i].path(), ec);
        results[i].file_size = size;
        results[i].hash = digest_file(entries[i].path());
    }

    // Takes chunks until none is left; every chunk is counted as finished, failed or not.
    void work() {
        for (;;) {
            const auto chunk = next_chunk.fetch_add(1);
            if (chunk >= chunk_count) return;
            std::exception_ptr failure;
            try {
                const auto end = std::min(entries.size(), (chunk + 1) * chunk_size);
                for (auto i = chunk * chunk_size; i < end; ++i) compute(i);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (failure && !error) error = failure;
            if (++finished == chunk_count) done.notify_all();
        }
    }
};

}  // namespace

fs::path asset_manifest_file_name() { return "assets.manifest.json"; }

asset_manifest read_asset_manifest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(lumo::utils::last_error_code());
    const auto doc = lumo::json::parse(in);
    if (read_config_version(doc) != 0) throw_invalid_config_version();
    if (!doc.is_object()) throw_bad_entry("(root)", "invalid type, expected object");
    const auto files = doc.find("files");
    if (files == doc.end()) throw_bad_entry("files", "missing struct member");
    if (!files->is_object()) throw_bad_entry("files", "invalid type, expected object");
    asset_manifest manifest;
    for (const auto& [name, value] : files->items())
        manifest.files.insert_or_assign(fs::path(name), read_entry(name, value));
    manifest.path = file;
    return manifest;
}

void load_asset_manifest(std::optional<asset_manifest>& slot, const fs::path& file, spdlog::logger* logger) {
    slot.reset();
    try {
        slot.emplace(read_asset_manifest(file));
    } catch (const std::system_error& e) {
        // No manifest at all is a project without checked assets, which the load accepts.
        if (e.code() != std::errc::no_such_file_or_directory && logger)
            logger->warn("Assets manifest {} cannot be read, assets are not checked: {}", file.string(), e.what());
    } catch (const std::exception& e) {
        if (logger)
            logger->warn("Assets manifest {} cannot be read, assets are not checked: {}", file.string(), e.what());
    } catch (...) {
        if (logger) logger->warn("Assets manifest {} cannot be read, assets are not checked", file.string());
    }
}

asset_manifest scan_assets(const fs::path& directory) {
    auto job = std::make_shared<scan_job>();
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, ec);
    if (ec) return {};
    for (; it != fs::recursive_directory_iterator();) {
        const auto st = it->status(ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("directory_entry::status", it->path(), ec);
        if (!ec && fs::is_regular_file(st)) job->entries.push_back(*it);
        it.increment(ec);
        if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", directory, ec);
    }

    const auto count = job->entries.size();
    job->results.resize(count);
    auto* pool = count >= 2 ? digest_pool() : nullptr;
    const std::size_t threads = pool ? std::thread::hardware_concurrency() : 1;
    job->chunk_size = std::max<std::size_t>(1, count / (threads * 4));
    job->chunk_count = count == 0 ? 0 : (count + job->chunk_size - 1) / job->chunk_size;
    if (pool) {
        // A helper that starts after the calling thread took every chunk finds none and leaves at once.
        job->helpers = std::min(threads - 1, job->chunk_count);
        for (std::size_t i = 0; i < job->helpers; ++i) {
            boost::asio::post(*pool, [job] {
                job->work();
                // The pool's threads live until the process ends; they keep no OpenSSL state between scans.
                OPENSSL_thread_stop();
                std::lock_guard lock(job->mutex);
                ++job->helpers_done;
                job->done.notify_all();
            });
        }
    }
    job->work();
    {
        std::unique_lock lock(job->mutex);
        // Helpers are waited for as well, so none is still hashing when the caller goes on (or the process ends).
        job->done.wait(lock, [&] { return job->finished == job->chunk_count && job->helpers_done == job->helpers; });
        if (job->error) std::rethrow_exception(job->error);
    }

    asset_manifest manifest;
    for (std::size_t i = 0; i < count; ++i)
        manifest.files.try_emplace(job->entries[i].path().lexically_relative(directory), std::move(job->results[i]));
    return manifest;
}

std::string asset_manifest_text(const asset_manifest& manifest) {
    lumo::json files = lumo::json::object();
    for (const auto& [path, entry] : manifest.files)
        files[path.generic_string()] = lumo::json{{"fileSize", entry.file_size}, {"hash", entry.hash}};
    lumo::json doc = lumo::json::object();
    doc["files"] = std::move(files);
    doc["version"] = std::uint64_t{0};
    return doc.dump(4);
}

void save_asset_manifest(asset_manifest& manifest, const fs::path& file) {
    lumo::utils::write_file_atomically(file, asset_manifest_text(manifest),
                                       storage_detail::file_mode_or(file, manifest_file_mode));
    manifest.path = file;
}

void write_asset_manifest(const project_storage& storage) {
    auto manifest = scan_assets(storage.assets_path());
    save_asset_manifest(manifest, storage.root() / asset_manifest_file_name());
}

std::vector<asset_verification_result> project_storage::verify_assets() const {
    const auto scanned = scan_assets(assets_path());
    if (!manifest_) return {};
    const auto exempt = [&](const fs::path& p) { return metadata_ && metadata_->dynamic_assets.contains(p); };

    std::vector<asset_verification_result> findings;
    for (const auto& [path, expected] : manifest_->files) {
        if (exempt(path)) continue;
        const auto found = scanned.files.find(path);
        if (found == scanned.files.end()) {
            findings.push_back({path, expected, std::nullopt});
        } else if (found->second.file_size != expected.file_size || found->second.hash != expected.hash) {
            findings.push_back({path, expected, found->second});
        }
    }
    for (const auto& [path, actual] : scanned.files) {
        if (exempt(path) || manifest_->files.contains(path)) continue;
        findings.push_back({path, std::nullopt, actual});
    }
    return findings;
}

std::vector<asset_verification_result> verify_asset_integrity(const project_storage& storage, spdlog::logger& logger) {
    auto findings = storage.verify_assets();
    for (const auto& f : findings) {
        if (f.expected && f.actual) {
            logger.error("Integrity check for asset {} failed: (file size: {} {} {}), (checksum: {} {} {})",
                         f.path.string(), f.expected->file_size,
                         f.expected->file_size == f.actual->file_size ? "==" : "<>", f.actual->file_size,
                         f.expected->hash, f.expected->hash == f.actual->hash ? "==" : "<>", f.actual->hash);
        } else if (f.expected) {
            logger.error("Asset {} not found on filesystem!", f.path.string());
        } else {
            logger.error("Asset {} not found in manifest!", f.path.string());
        }
    }
    return findings;
}

}  // namespace lumo::kivo
