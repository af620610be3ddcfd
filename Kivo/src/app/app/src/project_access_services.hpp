#pragma once

// The access commands' view of a hosted project and of the server's own tree.

#include <functional>

#include <lumo/kivo/access_commands/access_commands.hpp>

namespace lumo::kivo {

// Access managers over a hosted project's access configuration: changes mark "access.json" for the project's
// save and refresh its access-group rights; a deleted access group is dropped from the item definitions.
access_command_services project_access_services(std::function<const api::api_tree*()> server_tree);

}  // namespace lumo::kivo
