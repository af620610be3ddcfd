#pragma once

// Errors of a project's access groups and trusted networks ("lumo:kivo:access"). Clients receive the
// category name, the value and the message, so the texts are part of the protocol.

#include <system_error>
#include <type_traits>

#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

enum class access_errc : int {
    no_error = 0,
    already_exists = 1,
    access_group_not_found = 2,
    trusted_network_not_found = 3,
    trusted_network_preset_cannot_be_added = 4,
    trusted_network_preset_cannot_be_removed = 5,
};

class access_error_category_type final : public utils::table_error_category {
public:
    access_error_category_type() noexcept;
};

const std::error_category& access_error_category() noexcept;
std::error_code make_error_code(access_errc e) noexcept;

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::access_errc> : std::true_type {};
