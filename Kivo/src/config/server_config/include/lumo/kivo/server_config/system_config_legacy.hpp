#pragma once

// "kivo.json" as older releases wrote it (versions 0 and 1), read and converted step by step into the
// current record. Older versions are only read: the next save writes the current version.

#include <cstdint>

#include <lumo/kivo/server_config/system_config.hpp>
#include <lumo/kivo/server_config/system_config_v0.hpp>
#include <lumo/kivo/server_config/system_config_v1.hpp>

namespace lumo::kivo {

// Reads a version-0 or version-1 document (version 0 converted) into a version-1 record. Throws
// lumo::serialization::exception_with_context naming the record of the document's version, or
// std::runtime_error "Invalid configuration version" for any other version.
system_config_v1 read_legacy_system_config(const lumo::json& document);

// Version 0 has no realm list (the built-in realm is the only one) and kept the users in a database of
// its own, which becomes the database to import users from.
system_config_v1 convert_system_config_v0_to_v1(const system_config_v0& old);

// Members that version 1 did not know take their defaults; the thread count of the I/O pool is dropped.
system_config convert_system_config_v1_to_v2(const system_config_v1& old);

}  // namespace lumo::kivo
