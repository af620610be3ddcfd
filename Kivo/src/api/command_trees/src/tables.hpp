#pragma once

#include <span>

#include <lumo/kivo/command_trees/command_trees.hpp>

namespace lumo::kivo::detail {

std::span<const command_entry> server_table_entries() noexcept;
std::span<const command_entry> project_table_entries() noexcept;

}  // namespace lumo::kivo::detail
