#include <lumo/kivo/app/thread_pools.hpp>

#include <algorithm>

namespace lumo::kivo {

std::uint32_t primary_pool_size(unsigned hardware_threads, std::optional<std::uint32_t> configured,
                                bool clamp) noexcept {
    const std::uint32_t hw = hardware_threads < 3 ? 2u : static_cast<std::uint32_t>(hardware_threads);
    const std::uint32_t size = configured ? *configured : std::min<std::uint32_t>(hw, 4);
    if (size == 0) return hw;
    if (!clamp) return size;
    if (size == 1) return 2;
    return std::min(size, hw);
}

}  // namespace lumo::kivo
