// The initial-user commands of a project's tree: what a fresh project offers, and the creation of its configured
// groups and users.

#include <map>
#include <mutex>
#include <optional>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/authentication/initial_user_realm.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/utils/serialization.hpp>

#include "common.hpp"

namespace lumo::kivo::kivoshell3::user {

namespace initial_detail {

using boost::asio::awaitable;
using login_state = client_context::login_state;
using project_ptr = std::shared_ptr<project_users>;

struct create_initial_param {
    std::string username;
    std::string password;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<create_initial_param>) {
        using lumo::serialization::field;
        return lumo::serialization::record(field("username", &create_initial_param::username),
                                           field("password", &create_initial_param::password));
    }
};

struct initialize_handler {
    project_ptr project;
    using result_type = lumo::json;

    awaitable<void> operator()(const api::request_context& context, lumo::json& result, std::error_code&) const {
        result = false;
        authentication_manager* manager = project ? project->manager() : nullptr;
        if (!manager) co_return;
        if (!co_await manager->find_initial_user_realm()) co_return;
        user_info user;
        std::vector<std::string_view> builtin_names(1, "@nousers");
        co_await add_builtin_groups(*manager, user, std::move(builtin_names));
        client_context& client = *context.client;
        client.set_user(std::move(user));
        client.set_login_state(login_state::logged_in);
        user_command_services records_only;
        records_only.audit = project->audit();
        audit(records_only, records::severity::info, "user", "initialize", &client, nullptr);
        result = initial_user_manager::get_initializable_user(project->initial_users());
    }
};

struct create_initial_handler {
    project_ptr project;
    using parameter_type = create_initial_param;

    awaitable<void> operator()(const api::request_context&, create_initial_param p, api::no_result_t&,
                               std::error_code& ec) const {
        if (!project) throw std::runtime_error("internal error: missing project");
        // Held until the command ends, however it ends: a concurrent call gets "in use".
        const auto held = project->initial_user_runs().acquire();
        authentication_manager* manager = project->manager();
        std::shared_ptr<authentication_realm> realm;
        if (manager) realm = co_await manager->find_initial_user_realm();
        if (!realm) {
            ec = make_error_code(user_errc::already_exists);
            co_return;
        }
        initial_user_realm target(realm);
        co_await initial_user_manager::create_primary_user(project->initial_users(), target, std::move(p.username),
                                                           std::move(p.password));
    }
};

// The project's configured initial groups and users, in the file's form (camelCase keys written, both read).
struct initial_config_value {
    std::optional<initial_user_config::initial_config> config;
};
void to_json(lumo::json& j, const initial_config_value& v) {
    j = nullptr;
    if (v.config) config::value_io<initial_user_config::initial_config>::write(j, *v.config);
}

struct get_initial_handler {
    project_ptr project;
    using result_type = initial_config_value;

    initial_config_value operator()(const api::request_context&) const {
        if (!project) return {};
        return {project->initial_users().initial_users};
    }
};

struct set_initial_handler {
    project_ptr project;
    using parameter_type = lumo::json;

    void operator()(const api::request_context&, lumo::json data, api::no_result_t&, std::error_code& ec) const {
        if (!project) throw std::runtime_error("internal error: missing project");
        initial_user_config::initial_config config;
        try {
            read_config_body(data, config);
        } catch (const lumo::serialization::exception_with_context&) {
            ec = invalid_type;
            return;
        }
        // A broken configuration is refused with the check's own error and nothing is stored.
        initial_user_manager::validate(config);
        project->replace_initial_users(std::move(config));
    }
};

// One services object per project, shared by the project's commands: the creation flag must be the same for both
// nodes of a tree. Keyed by the project's address; an entry whose object is gone belongs to an unloaded project.
class project_cache {
public:
    explicit project_cache(project_users_lookup lookup) : lookup_(std::move(lookup)) {}
    project_ptr get(api::project_services& services) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
        if (auto found = entries_[&services].lock()) return found;
        auto made = lookup_ ? lookup_(services) : nullptr;
        entries_[&services] = made;
        return made;
    }

private:
    project_users_lookup lookup_;
    std::mutex mutex_;
    std::map<const api::project_services*, std::weak_ptr<project_users>> entries_;
};

template <class Handler>
void add(command_registry& registry, const char* path, const std::shared_ptr<project_cache>& cache) {
    registry.add_project_command(
        path, [cache](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), Handler{cache->get(project)}, entry.flags);
        });
}

}  // namespace initial_detail

void register_project_user_commands(command_registry& registry, project_users_lookup lookup) {
    using namespace initial_detail;
    const auto cache = std::make_shared<project_cache>(std::move(lookup));
    add<initialize_handler>(registry, "user.initialize", cache);
    add<create_initial_handler>(registry, "user.create_initial", cache);
    add<get_initial_handler>(registry, "user.get_initial", cache);
    add<set_initial_handler>(registry, "user.set_initial", cache);
}

}  // namespace lumo::kivo::kivoshell3::user
