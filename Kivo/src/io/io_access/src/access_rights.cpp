#include <lumo/kivo/io_access/access_rights.hpp>

namespace lumo::kivo {

int get_access_rights(const access_subject& subject, const item_access_right_list& list,
                      std::optional<std::uint32_t> role_access) {
    return combine_access_rights([&](std::string_view name) { return list.get(name).bits(); }, subject, role_access);
}

}  // namespace lumo::kivo
