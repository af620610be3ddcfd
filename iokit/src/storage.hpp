// How records keep what the SDK types hand in and out: texts and lists as
// standard containers, and maps keyed by name. Internal to the library.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2::detail {
#pragma GCC visibility push(hidden)
namespace storage {

// An empty view gives the empty text whatever its pointer, which may be null.
inline std::string text_of(utility::string_view text) {
    return text.empty() ? std::string{} : std::string(text.data(), static_cast<std::size_t>(text.size()));
}

inline utility::string_view view_of(const std::string& text) noexcept { return {text.data(), text.size()}; }

template <class T>
utility::data_view<const T> view_of(const std::vector<T>& list) noexcept {
    return {list.data(), list.size()};
}

// The new text or list is built completely before the field is replaced: a
// failed allocation keeps the old content, and a view of the same field stays
// valid while it is copied.
inline void replace(std::string& field, utility::string_view value) { field = text_of(value); }

template <class T>
void replace(std::vector<T>& field, utility::data_view<const T> value) {
    std::vector<T> copy;
    if (value.size() != 0) copy.assign(value.data(), value.data() + value.size());
    field = std::move(copy);
}

// Names and keys order as unsigned bytes over the common length, the shorter
// first when one is a prefix of the other: the standard string comparison.
inline bool text_less(std::string_view a, std::string_view b) noexcept { return a < b; }

// std::less<> orders the keys as text_less does and lets lookups take a
// string_view without building a key.
template <class V>
using name_map = std::map<std::string, V, std::less<>>;

// Replaces the value of a present name or adds the name; the key is only
// built for a new name.
template <class V, class Arg>
void put(name_map<V>& map, std::string_view name, Arg&& value) {
    const auto found = map.find(name);
    if (found != map.end()) {
        found->second = std::forward<Arg>(value);
    } else {
        map.emplace(std::string(name), std::forward<Arg>(value));
    }
}

// True when the name was present.
template <class V>
bool erase(name_map<V>& map, std::string_view name) {
    const auto found = map.find(name);
    if (found == map.end()) return false;
    map.erase(found);
    return true;
}

template <class V>
V value_or(const name_map<V>& map, std::string_view name, const V& fallback) {
    const auto found = map.find(name);
    return found != map.end() ? found->second : fallback;
}

}  // namespace storage
#pragma GCC visibility pop
}  // namespace lumo::iosdk::v2::detail
