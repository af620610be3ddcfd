#pragma once

// The initial users file: the groups and users created when a project's authentication is set up for
// the first time. It holds no passwords.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo {

struct initial_user_config {
    struct initial_group {
        std::string groupname;
        std::vector<std::string> members;  // other groups of the file

        friend bool operator==(const initial_group&, const initial_group&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<initial_group>) {
            using namespace lumo::kivo::config;
            return config::members(required("groupname", &initial_group::groupname),
                                   required("members", &initial_group::members));
        }
    };

    struct initial_user {
        std::string username;
        std::vector<std::string> groups;
        std::optional<std::string> locale_id;

        friend bool operator==(const initial_user&, const initial_user&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<initial_user>) {
            using namespace lumo::kivo::config;
            return members(required("username", &initial_user::username), required("groups", &initial_user::groups),
                           emptied("locale_id", "localeId", &initial_user::locale_id));
        }
    };

    // Also the data of the commands that return and replace a project's initial configuration.
    struct initial_config {
        std::string primary_user;  // the entry of `users` that becomes the primary user; may be empty
        bool custom_username = false;
        std::vector<initial_group> groups;
        std::vector<initial_user> users;

        friend bool operator==(const initial_config&, const initial_config&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<initial_config>) {
            using namespace lumo::kivo::config;
            return members(required("primary_user", "primaryUser", &initial_config::primary_user),
                           required("custom_username", "customUsername", &initial_config::custom_username),
                           required("groups", &initial_config::groups), required("users", &initial_config::users));
        }
    };

    std::filesystem::path config_file;  // never part of the JSON
    initial_config initial_users;

    friend bool operator==(const initial_user_config&, const initial_user_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<initial_user_config>) {
        using namespace lumo::kivo::config;
        return members(required("initial_users", "initialUsers", &initial_user_config::initial_users));
    }

    // Version 0 only; throws std::runtime_error "Invalid configuration version" or
    // lumo::serialization::exception_with_context.
    static initial_user_config from_json(const lumo::json& j);
    static lumo::json to_json(const initial_user_config& value);
};

struct initial_user_config_tag;
template <>
struct versioned_config_storage<initial_user_config_tag, 0> {
    using type = initial_user_config;
};

}  // namespace lumo::kivo
