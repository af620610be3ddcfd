#pragma once

// The one hash of string keys that also looks up by string view without building a string, and the
// unordered map keyed by text that uses it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumo::utils {

struct transparent_string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using string_key_map = std::unordered_map<std::string, V, transparent_string_hash, std::equal_to<>>;

}  // namespace lumo::utils
