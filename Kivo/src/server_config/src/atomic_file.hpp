#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace lumo::kivo::detail {

// Writes `text` to "<target>.tmp" (created with `mode`), flushes it to disk and renames it over `target`.
// `target` is touched only by the rename. Throws std::system_error when the temporary file cannot be
// opened or written and std::filesystem::filesystem_error ("rename") when the rename fails.
void write_file_atomically(const std::filesystem::path& target, std::string_view text, mode_t mode);

} // namespace lumo::kivo::detail
