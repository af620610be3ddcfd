#pragma once

// Small file helpers shared by the storage and the manifest.

#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace lumo::kivo::storage_detail {

// The permission bits of an existing file, so an atomic rewrite keeps them; `fallback` for a new file.
inline unsigned file_mode_or(const std::filesystem::path& file, unsigned fallback) noexcept {
    struct ::stat st {};
    if (::stat(file.c_str(), &st) == 0) return static_cast<unsigned>(st.st_mode) & 07777u;
    return fallback;
}

// Existence as the standard library understands it, with `operation` named in the error of any other failure.
inline bool exists_or_throw(const std::filesystem::path& p, const char* operation = "exists") {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec && st.type() != std::filesystem::file_type::not_found)
        throw std::filesystem::filesystem_error(operation, p, ec);
    return std::filesystem::exists(st);
}

}  // namespace lumo::kivo::storage_detail
