// A module that binds itself to the SDK revision named by
// KIVO_TEST_REVISION_SYMBOL, the way every SDK header binds a module to the
// current revision. Built once with the current name and once with another.

#include <cstdint>

#include <lumo/iosdk/v2/utility.hpp>

extern "C" const std::uint16_t KIVO_TEST_REVISION_SYMBOL;

namespace {
[[maybe_unused]] volatile std::uint16_t const bound_revision = KIVO_TEST_REVISION_SYMBOL;
}

LUMO_IOSDK_PLUGIN_EXPORT int kivo_revision_probe() { return bound_revision; }
