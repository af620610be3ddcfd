#include <lumo/kivo/ignore_patterns/ignore_patterns.hpp>

namespace lumo::kivo {

ignore_patterns::ignore_patterns(std::filesystem::path base) : base_path(base.lexically_normal()) {}

}  // namespace lumo::kivo
