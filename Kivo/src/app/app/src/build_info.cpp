#include <lumo/kivo/app/build_info.hpp>

namespace lumo::kivo {

namespace {
constexpr server_version version{2, 21, 0, 0};
constexpr std::string_view branch = "release/2.21.0";
constexpr std::string_view commit = "9dc64d5a";
constexpr std::string_view full = "2.21.0 release/2.21.0/9dc64d5a (Linux x86_64 Release)";
constexpr std::string_view short_text = full.substr(0, full.find(" ("));
}  // namespace

server_version program_version() noexcept { return version; }
std::string_view branch_name() noexcept { return branch; }
std::string_view commit_id() noexcept { return commit; }
std::string_view build_string() noexcept { return full; }
std::string_view version_text() noexcept { return short_text; }

void get_build_info(build_info& info) noexcept {
    info.version = version;
    info.branch = branch;
    info.commit = commit;
    info.timestamp = 1791557601;
    info.pristine = true;
}

std::uint64_t packed_version(const server_version& v) noexcept {
    return ((v.major & 0xffff) << 48) | ((v.minor & 0xffff) << 32) | ((v.patch & 0xffff) << 16) | (v.build & 0xffff);
}

bool is_release_branch(std::string_view name) noexcept {
    if (name == "stable" || name.starts_with("release/")) return true;
    return name.starts_with("lts") && name.ends_with("master");
}

}  // namespace lumo::kivo
