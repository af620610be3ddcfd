#include <lumo/kivo/access/access_value.hpp>

#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::api {

std::string_view to_string(access_value value) noexcept {
    const auto* row = lumo::serialization::find_enum_row(value.value());
    return row ? row->name : std::string_view();
}

bool access_value_from_string(std::string_view text, access_value& value) noexcept {
    const auto* row = lumo::serialization::find_enum_row<access_value::value_type>(text);
    if (!row) return false;
    value = row->value;
    return true;
}

}  // namespace lumo::kivo::api
