#pragma once

// Plug-in libraries load only from the server's plug-in directory. A stored library path is reduced to a bare
// name (a Windows-style "...\\name.dll" keeps "name"), which must carry no separator, no "..", and resolves to
// "lib<name>.so" in that directory; nothing is searched in system folders.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/dll/shared_library.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

// The directory a plug-in setting names when it is empty: "<executable dir>/plugins".
std::filesystem::path default_plugin_directory();

// The file of a library path inside `directory`, or an empty path with `error` set to io_server_errc 2 ("invalid
// parameter") when the name is unsafe. A stored Windows path keeps the component after its last backslash; a "lib"
// prefix and a ".so"/".dll" suffix are tolerated. Paths with a slash (absolute or not), "..", "." names and empty
// names are refused.
std::filesystem::path resolve_plugin_library(const std::filesystem::path& directory, std::string_view library_path,
                                             std::error_code& error);

// The file name component of a stored library path, split on both slash and backslash.
std::string library_file_name(std::string_view library_path);

using plugin_library_ptr = std::shared_ptr<boost::dll::shared_library>;

// Loads the file; on failure logs the loader's text (dlerror) at error level and returns empty with `error` set.
plugin_library_ptr load_plugin_library(const std::filesystem::path& file, spdlog::logger& log, std::error_code& error);

}  // namespace lumo::kivo
