#pragma once

// The one JSON value type of the server.
//
// Objects are kept in a sorted flat map, so members are always visited (and written) in ascending key
// order, whatever order the document used. Use `lumo::json` everywhere; `nlohmann::json` is a different
// type (a tree map) and does not mix with it.

#include <functional>

#include <boost/container/flat_map.hpp>
#include <nlohmann/json.hpp>

namespace lumo::serialization::detail {

// nlohmann hands over key, value, comparator and allocator; the flat map keeps its own allocator and a
// transparent comparator, so string views look members up without building a string.
template <class Key, class Value, class... Unused>
using sorted_flat_map = boost::container::flat_map<Key, Value, std::less<>>;

}  // namespace lumo::serialization::detail

namespace lumo {

using json = nlohmann::basic_json<serialization::detail::sorted_flat_map>;

}  // namespace lumo
