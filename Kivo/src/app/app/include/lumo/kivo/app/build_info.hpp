#pragma once

// Version and origin of this build. Texts for people use build_string(); machine interfaces use the
// records. Everything here refers to static storage and cannot fail.

#include <cstdint>
#include <string_view>

namespace lumo::kivo {

struct server_version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t build = 0;
};

struct build_info {
    server_version version;
    std::string_view branch;
    std::string_view commit;
    std::uint64_t timestamp = 0;  // seconds since 1970-01-01 UTC
    bool pristine = false;
};

server_version program_version() noexcept;
std::string_view branch_name() noexcept;
std::string_view commit_id() noexcept;
// "2.21.0 release/2.21.0/9dc64d5a (Linux x86_64 Release)"
std::string_view build_string() noexcept;
// "2.21.0 release/2.21.0/9dc64d5a": the build string without its platform description.
std::string_view version_text() noexcept;
void get_build_info(build_info& info) noexcept;

// The version as the SDK packs it: major in bits 63-48, minor 47-32, patch 31-16, build 15-0.
std::uint64_t packed_version(const server_version& v) noexcept;

// True for builds of a release branch: "stable", "release/...", or "lts...master".
bool is_release_branch(std::string_view branch) noexcept;

}  // namespace lumo::kivo
