#pragma once

// The server's own realm of the five built-in groups ("@user", "@impersonated", "@nousers", "@system",
// "@owner"): it finds and lists them and refuses everything else.

#include <span>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/interfaces/auth_extension.hpp>

namespace lumo::kivo {

// The five groups in their fixed order.
std::span<const iosdk::v2::auth_groupdata> builtin_groups();

// Created with one reference, which the caller owns.
iosdk::v2::interfaces::auth_extension* make_builtin_authentication_realm();

}  // namespace lumo::kivo
