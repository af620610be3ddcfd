#include <lumo/kivo/access/access_errors.hpp>

namespace lumo::kivo {

namespace {

constexpr utils::error_text access_texts[] = {
    {access_errc::no_error, "no error"},
    {access_errc::already_exists, "already exists"},
    {access_errc::access_group_not_found, "access group not found"},
    {access_errc::trusted_network_not_found, "trusted network not found"},
    {access_errc::trusted_network_preset_cannot_be_added, "trusted network preset can't be added"},
    {access_errc::trusted_network_preset_cannot_be_removed, "trusted network preset can't be removed"},
};

}  // namespace

access_error_category_type::access_error_category_type() noexcept
    : table_error_category("lumo:kivo:access", access_texts) {}

const std::error_category& access_error_category() noexcept {
    static const access_error_category_type category;
    return category;
}

std::error_code make_error_code(access_errc e) noexcept { return {static_cast<int>(e), access_error_category()}; }

}  // namespace lumo::kivo
