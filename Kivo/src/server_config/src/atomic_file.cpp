#include "atomic_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo::kivo::detail {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

class file_descriptor {
public:
    explicit file_descriptor(int fd) noexcept : fd_(fd) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view text, mode_t mode) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";

    file_descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) throw_errno(errno, "open " + temporary.string());
    // A file left behind by an earlier save keeps its old mode through O_TRUNC.
    if (::fchmod(file.get(), mode) != 0) throw_errno(errno, "chmod " + temporary.string());

    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write " + temporary.string());
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data must be on disk before the rename publishes it, or a crash could leave an empty target.
    if (::fsync(file.get()) != 0) throw_errno(errno, "fsync " + temporary.string());
    if (::close(file.release()) != 0) throw_errno(errno, "close " + temporary.string());

    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) throw std::filesystem::filesystem_error("rename", temporary, target, ec);

    // Make the rename itself durable; a failure here does not undo a completed save.
    const auto directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace lumo::kivo::detail
