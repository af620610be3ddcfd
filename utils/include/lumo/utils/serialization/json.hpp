#pragma once

// The one JSON value type of the server.
//
// Objects are kept in an ordered tree with a transparent comparator, so members are always visited (and written)
// in ascending key order, whatever order the document used, and string views look members up without building a
// string. A tree rather than a sorted vector: each member insert stays O(log n), so a document with a huge object
// (which any client may send) parses in O(n log n) instead of O(n^2). Use `lumo::json` everywhere;
// `nlohmann::json` is a different type and does not mix with it.

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace lumo::serialization::detail {

// nlohmann hands over key, value, comparator and allocator; the comparator is replaced by the transparent one.
template <class Key, class Value, class Unused, class Allocator>
using sorted_tree_map = std::map<Key, Value, std::less<>, Allocator>;

}  // namespace lumo::serialization::detail

namespace lumo {

using json = nlohmann::basic_json<serialization::detail::sorted_tree_map>;

}  // namespace lumo
