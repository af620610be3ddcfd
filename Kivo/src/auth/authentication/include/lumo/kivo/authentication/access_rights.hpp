#pragma once

// Access of a user to one protected object (an item, a method): the OR of the rights an access list grants to
// "@all", to each of the user's group names, to "@user" and "all" for a logged-in user, and, through the object's
// access group, the rights of the user's role. A limited server keeps only the read right.
//
// This is the pure computation; the authentication manager supplies the group names from its realms' caches.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lumo/iosdk/v2/auth.hpp>

namespace lumo::kivo {

namespace access_bits {
inline constexpr std::int32_t none = 0;
inline constexpr std::int32_t read = 1;
inline constexpr std::int32_t write = 2;
inline constexpr std::int32_t lock = 4;
inline constexpr std::int32_t supervisor = 8;
}  // namespace access_bits

// Role access bits to access bits: read 1 -> 1, write 2 -> 2, lock 4 -> 4, supervisor 0x80000000 -> 8.
constexpr std::int32_t role_access_bits(std::uint32_t role_bits) noexcept {
    std::int32_t out = 0;
    if (role_bits & 1u) out |= access_bits::read;
    if (role_bits & 2u) out |= access_bits::write;
    if (role_bits & 4u) out |= access_bits::lock;
    if (role_bits & 0x80000000u) out |= access_bits::supervisor;
    return out;
}

// What the computation needs to know of the user.
struct access_subject {
    bool logged_in = false;
    std::span<const std::string> group_names;  // names of the user's groups that are known
    const iosdk::v2::auth_role_access_map* roles = nullptr;
};

// `rights_of(name)` gives the bits the access list stores under exactly that name, 0 when absent.
template <typename RightsOf>
std::int32_t compute_access_rights(RightsOf&& rights_of, const access_subject& subject,
                                   std::optional<std::string_view> role, bool limited) {
    std::int32_t result = rights_of(std::string_view("@all"));
    for (const std::string& name : subject.group_names) result |= rights_of(std::string_view(name));
    if (subject.logged_in) result |= rights_of(std::string_view("@user")) | rights_of(std::string_view("all"));
    if (role && subject.roles) result |= role_access_bits(subject.roles->get(*role).bits());
    if (limited) result &= access_bits::read;
    return result;
}

}  // namespace lumo::kivo
