#include <lumo/kivo/derived_values/non_numeric.hpp>

#include <stdexcept>
#include <string>

namespace lumo::kivo::detail {

void empty_value_for_non_numeric(iosdk::v2::io_value& result, std::uint64_t kind) {
    if (kind < 15 || kind > 33)
        throw std::logic_error("A value of an unknown kind cannot take part in arithmetic.\n  kind: " +
                               std::to_string(kind));
    result = iosdk::v2::io_value{};
}

}  // namespace lumo::kivo::detail
