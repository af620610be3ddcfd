#pragma once

// The access configuration a project starts with when it has no "access.json": no access groups, no trusted
// networks and the built-in API access list, already at the latest version of its built-in rules.

#include <lumo/kivo/access/access_config.hpp>

namespace lumo::kivo {

// The built-in API access list (95 entries, rules version 19). Built on first use; read-only afterwards.
const access_config::api_acl_t& default_api_acl();

// A fresh record holding a copy of the built-in list.
access_config make_default_access_config();

}  // namespace lumo::kivo
