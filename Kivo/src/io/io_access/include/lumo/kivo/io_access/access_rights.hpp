#pragma once

// What a user may do with an item or method. The caller describes the user by the little this needs, so the
// computation does not depend on how users, sessions and realms are kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lumo/kivo/access/access_rights.hpp>

namespace lumo::kivo {

struct access_subject {
    std::span<const std::string> groups;  // the user's groups
    bool logged_in = false;
    // Only reading survives, whatever the list grants (the server runs with limited rights).
    bool limited = false;
};

// Bits read 1, write 2, lock 4, supervisor 8: the OR of the list's entries for "@all" and each of the user's
// groups, plus "@user" and "all" for a logged-in user, plus the bits of the user's role access for the role in
// question (`role_access`, already looked up by the caller: 1, 2 and 4 map to themselves, 0x80000000 to 8, other
// bits are ignored).
int get_access_rights(const access_subject& subject, const item_access_right_list& list,
                      std::optional<std::uint32_t> role_access = std::nullopt);

// The same computation over any list: `rights_of(name)` gives the bits stored under exactly that name, 0 when absent.
template <typename RightsOf>
int combine_access_rights(RightsOf&& rights_of, const access_subject& subject,
                          std::optional<std::uint32_t> role_access = std::nullopt) {
    std::uint32_t bits = static_cast<std::uint32_t>(rights_of(std::string_view("@all")));
    for (const auto& group : subject.groups) bits |= static_cast<std::uint32_t>(rights_of(std::string_view(group)));
    if (subject.logged_in) {
        bits |= static_cast<std::uint32_t>(rights_of(std::string_view("@user")));
        bits |= static_cast<std::uint32_t>(rights_of(std::string_view("all")));
    }
    if (role_access) {
        bits |= *role_access & 0x7u;
        if (*role_access & 0x80000000u) bits |= 8u;
    }
    if (subject.limited) bits &= 1u;
    return static_cast<int>(bits);
}

}  // namespace lumo::kivo
