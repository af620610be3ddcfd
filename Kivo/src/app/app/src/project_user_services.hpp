#pragma once

// The user commands' view of a hosted project.

#include <memory>

#include <lumo/kivo/user_commands/user_commands.hpp>

namespace lumo::kivo {

// Null for anything but a loaded project. The object holds the project weakly: it lives in the project's own
// command tree.
std::shared_ptr<project_users> project_users_of(api::project_services& services);

}  // namespace lumo::kivo
