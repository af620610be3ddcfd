#include <lumo/kivo/app/data_directory.hpp>

#include <spdlog/logger.h>

#include <string>
#include <string_view>

namespace lumo::kivo {

namespace {

struct template_file {
  std::string_view name;
  std::string_view label;
  bool stop_on_failure;
};

constexpr template_file template_files[] = {
    {"httpd.json", "default webserver configuration", false},
    {"mime.types", "default webserver configuration", false},
};

// An error code as log lines show it: "<category>:<value>".
std::string code_text(const std::error_code& ec) { return std::string(ec.category().name()) + ":" + std::to_string(ec.value()); }

bool exists_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

void restrict_to_owner(const std::filesystem::path& path, std::error_code& error) noexcept {
  namespace fs = std::filesystem;
  error.clear();
  const bool dir = fs::is_directory(path, error);
  if (error) return;
  fs::permissions(path, dir ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write),
                  fs::perm_options::replace, error);
}

void setup_data_directory(const std::filesystem::path& resources, const std::filesystem::path& data_dir,
                          const std::filesystem::path& projects_dir, spdlog::logger& log) {
  namespace fs = std::filesystem;
  if (!fs::exists(resources)) {
    log.warn("Skipping data directory setup because template files could not be found.\n  path(): {}",
             resources.string());
    return;
  }

  if (!exists_quietly(data_dir)) {
    log.trace("Data directory does not exist. Creating it..\n  path(): {}", data_dir.string());
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec && ec != std::errc::file_exists) {
      log.error("Unable to create data directory.\n  path(): {}\n  error_code(): {}:{}", data_dir.string(),
                code_text(ec), ec.message());
    } else {
      restrict_to_owner(data_dir, ec);
      if (ec)
        log.warn("Unable to adjust permissions of data directory.\n  path(): {}\n  error_code(): {}:{}",
                 data_dir.string(), code_text(ec), ec.message());
    }
  }

  for (const auto& row : template_files) {
    const fs::path source = resources / row.name;
    const fs::path target = data_dir / row.name;
    if (exists_quietly(target)) continue;
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) {
      if (ec != std::errc::file_exists) {
        log.error("Unable to create {}.\n  path(): {}\n  error_code(): {}:{}", row.label, target.string(),
                  code_text(ec), ec.message());
        if (row.stop_on_failure) return;
        continue;
      }
    }
    restrict_to_owner(target, ec);
    if (ec)
      log.warn("Unable to adjust permissions of {}.\n  path(): {}\n  error_code(): {}:{}", row.label,
               target.string(), code_text(ec), ec.message());
  }

  if (!exists_quietly(projects_dir)) {
    std::error_code ec;
    fs::create_directories(projects_dir, ec);
    if (ec) {
      log.error("Unable to create project directory.\n  path(): {}\n  error_code(): {}:{}",
                projects_dir.string(), code_text(ec), ec.message());
    } else {
      restrict_to_owner(projects_dir, ec);
      if (ec)
        log.warn("Unable to adjust permissions of project directory.\n  path(): {}\n  error_code(): {}:{}",
                 projects_dir.string(), code_text(ec), ec.message());
    }
  }
}

}  // namespace lumo::kivo
