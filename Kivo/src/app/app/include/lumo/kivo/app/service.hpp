#pragma once

// The server as a system service: a systemd unit that runs the program in the foreground. The unit
// goes to $KIVO_SYSTEMD_UNIT_DIR when that is set, else to /etc/systemd/system.

#include <filesystem>

namespace lumo::kivo {

inline constexpr const char* service_unit_name = "velmo-server.service";

std::filesystem::path service_unit_directory();

// Writes the unit (failures are logged, not thrown; only a program path that cannot be determined throws).
void install_service();
// Removes the unit; failures are logged.
void uninstall_service();

}  // namespace lumo::kivo
