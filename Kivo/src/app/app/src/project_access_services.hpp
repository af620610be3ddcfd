#pragma once

// The access and administration commands' view of a hosted project and of the server's own tree.

#include <functional>

#include <lumo/kivo/access_commands/access_commands.hpp>
#include <lumo/kivo/admin_commands/admin_commands.hpp>

namespace lumo::kivo {

// Access managers over a hosted project's access configuration: changes mark "access.json" for the project's
// save and refresh its access-group rights; a deleted access group is dropped from the item definitions; the live
// items of a group added, changed or deleted take their rights anew.
access_command_services project_access_services(std::function<const api::api_tree*()> server_tree);

// The project's authentication manager and audit sink for the user administration commands; a project has no user
// data store of its own yet, so user data changes there are left out.
admin_scope project_admin_scope(api::project_services& services);

}  // namespace lumo::kivo
