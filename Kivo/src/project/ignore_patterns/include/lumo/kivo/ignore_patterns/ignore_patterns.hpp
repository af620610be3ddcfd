#pragma once

// The set of compiled ignore patterns of a project folder. A set made for a base directory keeps the
// directory's lexical normal form; the pattern readers append patterns in reading order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

namespace lumo::kivo {

struct ignore_pattern {
    std::regex expression;
    std::uint32_t flags = 0;
};

class ignore_patterns {
public:
    // No base directory: no base path, no patterns.
    ignore_patterns() = default;
    // The base directory's lexical normal form ('/' separators; an empty path stays empty), no patterns.
    explicit ignore_patterns(std::filesystem::path base);

    std::optional<std::filesystem::path> base_path;
    std::vector<ignore_pattern> patterns;
};

}  // namespace lumo::kivo
