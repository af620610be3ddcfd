#include <lumo/utils/fs/platform.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace lumo::utils {

std::int64_t make_utc_time(const std::tm& tm) noexcept {
    std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    std::int64_t month = tm.tm_mon;  // 0-based, may be out of range
    year += month >= 0 ? month / 12 : -((11 - month) / 12);
    month -= (month >= 0 ? month / 12 : -((11 - month) / 12)) * 12;
    // Days from 1970-01-01 to year-month-01 (proleptic Gregorian calendar).
    const std::int64_t m = month + 1;
    const std::int64_t y = m <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468 + (tm.tm_mday - 1);
    return days * 86400 + static_cast<std::int64_t>(tm.tm_hour) * 3600 + static_cast<std::int64_t>(tm.tm_min) * 60 +
           tm.tm_sec;
}

std::filesystem::path module_path_error_code(std::error_code& error) {
    error.clear();
    std::vector<char> buf(260);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            error = last_error_code();
            return {};
        }
        if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
        buf.resize(buf.size() + 260);
    }
}

std::filesystem::path module_path() {
    std::error_code ec;
    auto p = module_path_error_code(ec);
    if (ec) throw std::system_error(ec);
    return p;
}

std::filesystem::path known_folder_path(known_folder id, std::error_code& error) {
    error.clear();
    auto env = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string_view(v) : std::string_view();
    };
    if (id == known_folder::program_data) {
        const auto redirect = env("KIVO_PROGRAM_DATA_DIR");
        return redirect.empty() ? std::filesystem::path("/var/lib") : std::filesystem::path(redirect);
    }
    const auto xdg = env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg);
    const auto home = env("HOME");
    if (home.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    return std::filesystem::path(home) / ".config";
}

namespace {
std::filesystem::path folder_with(known_folder id, const std::filesystem::path& relative, std::error_code& error) {
    auto p = known_folder_path(id, error);
    if (!error) p /= relative;
    return p;
}
}  // namespace

std::filesystem::path roaming_app_data_path(std::error_code& error) {
    return known_folder_path(known_folder::roaming_app_data, error);
}

std::filesystem::path roaming_app_data_path(const std::filesystem::path& relative, std::error_code& error) {
    return folder_with(known_folder::roaming_app_data, relative, error);
}

std::filesystem::path program_data_path(std::error_code& error) {
    return known_folder_path(known_folder::program_data, error);
}

std::filesystem::path program_data_path(const std::filesystem::path& relative, std::error_code& error) {
    return folder_with(known_folder::program_data, relative, error);
}

std::filesystem::path safe_path_join(const std::filesystem::path& relative, const std::filesystem::path& base) {
    std::string s = relative.generic_string();
    for (char& c : s)
        if (c == '\\') c = '/';

    std::string_view rest(s);
    // A drive ("C:") or a network root ("//server") is dropped with the separators after it.
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        rest.remove_prefix(2);
    } else if (rest.size() > 2 && rest[0] == '/' && rest[1] == '/' && rest[2] != '/') {
        const auto end = rest.find('/', 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }

    std::filesystem::path out = base;
    bool leading = true;
    for (auto part : parts) {
        if (leading && part == "..") continue;
        leading = false;
        out /= std::filesystem::path(std::string(part));
    }
    return out;
}

std::string replace_reserved_file_name_characters(std::string name) {
    for (char& c : name) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return name;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto it = path.begin();
    for (const auto& element : prefix) {
        if (element.empty()) continue;  // a trailing separator adds no element
        if (it == path.end() || *it != element) return false;
        ++it;
    }
    return true;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& base, std::error_code& error) {
    const auto canonical_base = std::filesystem::weakly_canonical(base, error);
    if (error) return false;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    return path_starts_with(resolved, canonical_base);
}

std::error_code last_error_code() noexcept { return make_system_error_code(errno); }

std::error_code make_system_error_code(int value) noexcept { return {value, std::system_category()}; }

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    const auto fail = [&](const char* what, int fd) {
        const std::error_code error = last_error_code();
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::string(what) + " " + temporary.string());
    };

    // Removed rather than opened: O_EXCL and O_NOFOLLOW then refuse whatever else stands there.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        const std::error_code error = last_error_code();
        throw std::system_error(error, "open " + temporary.string());
    }
    // The umask must not change the mode the caller asked for.
    if (::fchmod(fd, mode) != 0) fail("chmod", fd);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", fd);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename publishes it, or a crash could leave an empty target.
    if (::fsync(fd) != 0) fail("sync", fd);
    if (::close(fd) != 0) fail("close", -1);

    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        ::unlink(temporary.c_str());
        throw std::filesystem::filesystem_error("rename", temporary, target, error);
    }
    // Make the rename itself durable; a failure here does not undo a completed write.
    const auto directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void set_thread_name(std::thread::native_handle_type thread, const char* name) noexcept {
    if (name == nullptr) return;
    std::string_view n(name);
    if (n.size() > 15) {
        std::size_t cut = 15;
        while (cut > 0 && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
        n = n.substr(0, cut);
    }
    char buf[16] = {};
    n.copy(buf, n.size());
    (void)::pthread_setname_np(thread, buf);
}

void set_thread_name(std::thread::native_handle_type thread, const std::string& name) noexcept {
    set_thread_name(thread, name.c_str());
}

void set_current_thread_name(const char* name) noexcept { set_thread_name(::pthread_self(), name); }

}  // namespace lumo::utils
