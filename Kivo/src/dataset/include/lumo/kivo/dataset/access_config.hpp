#pragma once

// The part of a project's access configuration that the access-list updater works on: the API access
// list, a tree of command paths ("alarm.query") with a default access and per-group grants, and the
// version of the built-in rules it already carries. Readers and writers hold the mutex of the shared
// configuration while they work.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumo::kivo {

namespace api {

// Access of a command node for a group.
enum class access_value : std::int32_t {
  denied_subtree = -1,  // not allowed here nor anywhere below
  inherit = 0,          // as the parent node
  allowed = 1,
  not_allowed = 2,  // not allowed here; a child may allow again
};

}  // namespace api

struct access_config_tag;

template <class Tag, int Version>
struct versioned_config_storage;

struct transparent_string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <>
struct versioned_config_storage<access_config_tag, 0> {
  struct type {
    struct api_acl_t {
      struct api_acl_entry_t {
        // `default` is a keyword; "default" is the key the configuration file uses.
        api::access_value default_ = api::access_value::inherit;
        std::unordered_map<std::string, api::access_value, transparent_string_hash, std::equal_to<>> groups;
      };

      std::unordered_map<std::string, api_acl_entry_t, transparent_string_hash, std::equal_to<>> root;
      // Version of the built-in rules the list already contains ("defaults_version").
      std::optional<std::int64_t> defaults_version;
    };

    api_acl_t api_acl;
  };
};

using access_config = versioned_config_storage<access_config_tag, 0>::type;

// The configuration together with the one mutex every reader and writer holds.
struct shared_access_config_data {
  std::mutex mutex;
  access_config config;
};
using shared_access_config = std::shared_ptr<shared_access_config_data>;

}  // namespace lumo::kivo
