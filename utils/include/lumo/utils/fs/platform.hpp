#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace lumo::utils {

// Time in 100-ns ticks. A 64-bit count of nanoseconds ends in 2262; ticks reach far beyond 3000.
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using ticks_time_point = std::chrono::time_point<std::chrono::system_clock, ticks>;

inline ticks_time_point now_ticks() { return std::chrono::time_point_cast<ticks>(std::chrono::system_clock::now()); }

// Seconds since 1970-01-01 of a broken-down UTC time (fields outside their range are
// carried over like timegm does). Works for any year, not only those time_t can hold locally.
std::int64_t make_utc_time(const std::tm& tm) noexcept;

// Path of the running executable (/proc/self/exe).
std::filesystem::path module_path_error_code(std::error_code& error);
std::filesystem::path module_path();

enum class known_folder {
    roaming_app_data,  // $XDG_CONFIG_HOME, else $HOME/.config
    program_data,      // /var/lib, or $KIVO_PROGRAM_DATA_DIR when set (tests redirect it)
};

std::filesystem::path known_folder_path(known_folder id, std::error_code& error);
std::filesystem::path roaming_app_data_path(std::error_code& error);
std::filesystem::path roaming_app_data_path(const std::filesystem::path& relative, std::error_code& error);
std::filesystem::path program_data_path(std::error_code& error);
std::filesystem::path program_data_path(const std::filesystem::path& relative, std::error_code& error);

// base joined with an untrusted relative path, lexically kept inside base: "\" counts as a
// separator, drive prefixes ("C:") and leading separators are dropped, "." and "name/.."
// fold away and leading ".." elements are skipped. This does not resolve symbolic links:
// callers that open files must still check the resolved path (see is_within).
std::filesystem::path safe_path_join(const std::filesystem::path& relative, const std::filesystem::path& base);

// Element-wise prefix test: /a/b is a prefix of /a/b/c but not of /a/bc.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// `name` with each of \ / : * ? " < > | replaced by '_', so it stays a single file name on every platform. Names
// of dots only are left as they are: callers decide what those mean.
std::string replace_reserved_file_name_characters(std::string name);

// True when path, with every symbolic link of its existing part resolved, lies inside the
// canonical form of base (or is base itself).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base, std::error_code& error);

// errno of the calling thread as a system error code.
std::error_code last_error_code() noexcept;

// Writes `bytes` to "<target>.tmp" created with exactly `mode`, flushes it to disk and renames it over `target`,
// so a reader sees the old file or the new one, never a partial one. A stale ".tmp" (or a link planted there) is
// removed, never followed. On failure the temporary file is removed and `target` is untouched: throws
// std::system_error ("open", "write", "sync", "close" with the temporary path), or
// std::filesystem::filesystem_error "rename" naming both paths.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode);
std::error_code make_system_error_code(int value) noexcept;

// Thread names as debuggers and `ps -L` show them; cut to 15 bytes (the kernel's limit)
// without splitting a UTF-8 character. Never fails.
void set_thread_name(std::thread::native_handle_type thread, const char* name) noexcept;
void set_thread_name(std::thread::native_handle_type thread, const std::string& name) noexcept;
void set_current_thread_name(const char* name) noexcept;

}  // namespace lumo::utils
