#include <lumo/kivo/plugin_host/plugin_library.hpp>

#include <dlfcn.h>

#include <spdlog/logger.h>
#include <boost/dll/runtime_symbol_info.hpp>

#include <lumo/kivo/io_errors/io_server_errc.hpp>

namespace lumo::kivo {

std::filesystem::path default_plugin_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path("plugins");
    return exe.parent_path() / "plugins";
}

std::string library_file_name(std::string_view library_path) {
    const auto cut = library_path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? library_path : library_path.substr(cut + 1));
}

std::filesystem::path resolve_plugin_library(const std::filesystem::path& directory, std::string_view library_path,
                                             std::error_code& error) {
    const auto refuse = [&] {
        error = make_error_code(io_server_errc::invalid_parameter);
        return std::filesystem::path{};
    };
    // A stored Windows path ("C:\\...\\name.dll") keeps only its last component: whatever directories it named, the
    // library comes from the plug-in directory. A POSIX path or a name with a slash is refused outright.
    std::string_view name = library_path;
    if (name.find('/') != std::string_view::npos) return refuse();
    if (const auto cut = name.find_last_of('\\'); cut != std::string_view::npos) name = name.substr(cut + 1);
    if (name.size() > 4 && (name.ends_with(".dll") || name.ends_with(".DLL"))) name.remove_suffix(4);
    if (name.size() > 3 && name.ends_with(".so")) name.remove_suffix(3);
    if (name.size() > 3 && name.starts_with("lib")) name.remove_prefix(3);
    if (name.empty() || name.find("..") != std::string_view::npos || name.find(':') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.front() == '.')
        return refuse();
    error.clear();
    return directory / ("lib" + std::string(name) + ".so");
}

plugin_library_ptr load_plugin_library(const std::filesystem::path& file, spdlog::logger& log, std::error_code& error) {
    auto library = std::make_shared<boost::dll::shared_library>();
    boost::dll::fs::error_code ec;
    library->load(file.string(), boost::dll::load_mode::rtld_now | boost::dll::load_mode::rtld_local, ec);
    if (ec || !library->is_loaded()) {
        // The loader may have consumed the dynamic linker's message; a second attempt recovers it for the log.
        std::string text = ec.message();
        if (void* again = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); again != nullptr) {
            dlclose(again);
        } else if (const char* why = dlerror(); why != nullptr) {
            text = why;
        }
        log.error("Failed to load plug-in library.\n  path(): {}\n  dlerror(): {}", file.string(), text);
        error = ec ? ec : make_error_code(io_server_errc::failed_to_load);
        return {};
    }
    error.clear();
    return library;
}

}  // namespace lumo::kivo
