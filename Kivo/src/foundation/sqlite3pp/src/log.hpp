#pragma once

// Where the wrapper's own log lines go: the server's main logger, which the log manager installs as the
// logging library's default logger. Before that (tools, tests) it is the library's console logger.

#include <spdlog/spdlog.h>
#include <memory>

namespace lumo::sqlite3pp::detail {

inline std::shared_ptr<spdlog::logger> logger() { return spdlog::default_logger(); }

}  // namespace lumo::sqlite3pp::detail
