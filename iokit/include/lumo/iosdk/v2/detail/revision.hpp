#pragma once

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>

// The name carries the SDK revision. A module built against these headers refers to it from every source
// file, so the loader refuses to combine the module with a library of another revision instead of letting
// it run against an incompatible layout.
extern "C" {
LUMO_IOSDK_API extern const std::uint16_t __lumo_iosdk_library_revision_0_10;
}

namespace lumo::iosdk::v2::detail {
namespace {
// Volatile so that the read survives optimisation: the reference is what binds the module to the revision.
[[maybe_unused]] volatile std::uint16_t const revision_binding = __lumo_iosdk_library_revision_0_10;
}  // namespace
}  // namespace lumo::iosdk::v2::detail
