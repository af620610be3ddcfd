#include <lumo/kivo/app/audit_keys.hpp>

#include <lumo/utils/fs/platform.hpp>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <spdlog/logger.h>

namespace lumo::kivo {

namespace {

bool exists_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

// Key files are small; anything larger (or no regular file at all, such as a directory in its place)
// is not read into memory.
constexpr off_t max_key_file_size = 1 << 20;

// The whole file; false when it cannot be opened, is no regular file, is too large or cannot be read.
bool read_whole_file(const std::filesystem::path& path, key_bytes& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && st.st_size <= max_key_file_size;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

key_bytes load_audit_encryption_key(const std::filesystem::path& path, spdlog::logger& log) {
    key_bytes key;
    if (exists_quietly(path)) {
        log.trace("Reading audit encryption key from disk...");
        if (!read_whole_file(path, key)) throw std::runtime_error("Unable to read audit encryption key");
        log.trace("Read {} bytes from file.", key.size());
    }
    if (key.empty()) {
        log.trace("Generating new audit encryption key...");
        key.resize(audit_encryption_key_size);
        if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) throw lumo::openssl_error();
        log.trace("Writing new audit encryption key to disk...");
        lumo::utils::write_file_atomically(path, {reinterpret_cast<const char*>(key.data()), key.size()}, 0600);
    }
    log.info("Loaded {} bit encryption key for audit data.", key.size() * 8);
    return key;
}

lumo::openssl::pkey load_audit_signing_key(const std::filesystem::path& path, spdlog::logger& log) {
    lumo::openssl::pkey key;
    if (exists_quietly(path)) {
        log.trace("Reading audit signing key from disk...");
        key_bytes text;
        if (!read_whole_file(path, text)) throw std::runtime_error("Unable to read audit signing key");
        log.trace("Read {} bytes from file.", text.size());
        log.trace("Parsing key as PEM...");
        if (!text.empty())
            key = lumo::openssl::private_key_from_pem(reinterpret_cast<const char*>(text.data()), text.size());
    }
    if (!key) {
        log.trace("Generating new audit signing key...");
        key = lumo::openssl::generate_ec_key(audit_signing_curve_nid);
        if (!key) throw lumo::openssl_error();
        log.trace("Writing new audit signing key to disk...");
        std::string pem = lumo::openssl::private_key_to_pem(key);
        try {
            lumo::utils::write_file_atomically(path, pem, 0600);
        } catch (...) {
            wiping_allocator<char>::wipe_key_buffer(pem.data(), pem.size());
            throw;
        }
        wiping_allocator<char>::wipe_key_buffer(pem.data(), pem.size());
    }
    log.info("Loaded audit signing key.");
    return key;
}

}  // namespace lumo::kivo
