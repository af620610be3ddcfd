#pragma once

#include <cstdint>
#include <optional>

namespace lumo::kivo {

// Size of the primary worker pool. `hardware_threads` is what the machine reports (0 when unknown);
// `configured` the configured concurrency (0 = one thread per hardware thread); `clamp` keeps the
// size between 2 and the hardware thread count.
std::uint32_t primary_pool_size(unsigned hardware_threads, std::optional<std::uint32_t> configured,
                                bool clamp) noexcept;

}  // namespace lumo::kivo
