#pragma once

// Synchronous mode of a data store database, shared by the server's and the projects' data store settings.

#include <cstdint>

#include <lumo/utils/serialization/describe.hpp>

namespace lumo::kivo {

enum class pds_sync_mode : std::int32_t {
    automatic = 0,
    full = 1,
    normal = 2,
    off = 3,
};

constexpr auto serialization_names(lumo::serialization::type_tag<pds_sync_mode>) noexcept {
    namespace s = lumo::serialization;
    return s::enum_names(s::value_name(pds_sync_mode::automatic, "automatic"),
                         s::value_name(pds_sync_mode::full, "full"), s::value_name(pds_sync_mode::normal, "normal"),
                         s::value_name(pds_sync_mode::off, "off"));
}

}  // namespace lumo::kivo
