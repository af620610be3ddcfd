#include <lumo/kivo/io_access/access_rights.hpp>

namespace lumo::kivo {

int get_access_rights(const access_subject& subject, const item_access_right_list& list,
                      std::optional<std::uint32_t> role_access) {
    std::uint32_t bits = list.get("@all").bits();
    for (const auto& group : subject.groups) bits |= list.get(group).bits();
    if (subject.logged_in) bits |= list.get("@user").bits() | list.get("all").bits();
    if (role_access) {
        bits |= *role_access & 0x7u;
        if (*role_access & 0x80000000u) bits |= 8u;
    }
    if (subject.limited) bits &= 1u;
    return static_cast<int>(bits);
}

}  // namespace lumo::kivo
