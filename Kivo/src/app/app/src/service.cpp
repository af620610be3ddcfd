#include <lumo/kivo/app/service.hpp>

#include <lumo/utils/fs/platform.hpp>

#include <cstdlib>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

namespace lumo::kivo {

namespace {

std::string code_text(const std::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// systemd's quoting: the path in double quotes, with backslashes and quotes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::filesystem::path service_unit_directory() {
    if (const char* dir = std::getenv("KIVO_SYSTEMD_UNIT_DIR"); dir && *dir) return dir;
    return "/etc/systemd/system";
}

void install_service() {
    const std::filesystem::path exe = lumo::utils::module_path();
    const std::string unit =
        "[Unit]\n"
        "Description=Velmo Server\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" +
        quoted(exe.string()) +
        " --daemon --i-know-what-i-am-doing\n"
        "Restart=on-failure\n"
        "UMask=0077\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    const auto path = service_unit_directory() / service_unit_name;
    try {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            spdlog::error("Failed to install service.\n  error_code(): {}:{}",
                          code_text(std::make_error_code(std::errc::file_exists)),
                          std::make_error_code(std::errc::file_exists).message());
            return;
        }
        lumo::utils::write_file_atomically(path, unit, 0644);
    } catch (const std::system_error& e) {
        spdlog::error("Failed to install service.\n  error_code(): {}:{}", code_text(e.code()), e.code().message());
    }
}

void uninstall_service() {
    const auto path = service_unit_directory() / service_unit_name;
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) spdlog::error("Failed to uninstall service.\n  error_code(): {}:{}", code_text(ec), ec.message());
}

}  // namespace lumo::kivo
