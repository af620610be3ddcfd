#include <lumo/kivo/initial_user/initial_user_manager.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
using boost::asio::awaitable;

namespace {

// Value 0 has a text of its own although the enumeration has no name for it.
constexpr utils::error_text manager_messages[] = {
    {0, "no error"},
    {initial_user_manager_errc::in_use, "in use"},
    {initial_user_manager_errc::users_already_exist, "users already exist"},
    {initial_user_manager_errc::custom_username_not_allowed, "custom username not allowed"},
    {initial_user_manager_errc::username_reserved, "username reserved"},
    {initial_user_manager_errc::username_empty, "username empty"},
    {initial_user_manager_errc::no_template_for_primary_user, "no template for primary user"},
    {initial_user_manager_errc::user_in_unknown_group, "user in unknown group"},
    {initial_user_manager_errc::group_in_unknown_group, "group in unknown group"},
    {initial_user_manager_errc::no_username, "no username"},
};

}  // namespace

initial_user_manager_error_category_type::initial_user_manager_error_category_type() noexcept
    : utils::table_error_category("lumo:kivo:initial_user_manager", manager_messages) {}

const initial_user_manager_error_category_type& initial_user_manager_error_category() noexcept {
    static const initial_user_manager_error_category_type category;
    return category;
}

std::error_code make_error_code(initial_user_manager_errc code) noexcept {
    return {static_cast<int>(code), initial_user_manager_error_category()};
}

namespace {

using manager = initial_user_manager;
using initial_config = manager::initial_config;
using initial_user = manager::initial_user;

constexpr std::int64_t password_validity_seconds = 7776000;  // 90 days

[[noreturn]] void fail(initial_user_manager_errc code, const std::string& text) {
    throw std::system_error(make_error_code(code), text);
}

// A new project's record lists nobody. Taken literally it names no template for the primary user, so
// the client would be told it may pick any name and then every creation would fail. It stands for "one
// primary user, named by the client, in no group" instead.
initial_config effective_config(const initial_config& config) {
    if (!config.primary_user.empty() || !config.groups.empty() || !config.users.empty()) return config;
    initial_config primary_only;
    primary_only.custom_username = true;
    primary_only.users.push_back(initial_user{});
    return primary_only;
}

// The entry whose groups and locale the primary user gets.
const initial_user* template_entry(const initial_config& config) {
    const auto it = std::find_if(config.users.begin(), config.users.end(),
                                 [&](const initial_user& u) { return u.username == config.primary_user; });
    return it == config.users.end() ? nullptr : &*it;
}

bool has_group(const initial_config& config, const std::string& name) {
    return std::any_of(config.groups.begin(), config.groups.end(), [&](const auto& g) { return g.groupname == name; });
}

// What one run created, for the clean-up after a failure.
struct run_state {
    manager::group_map groups;
    std::vector<std::string> created_groups;
};

awaitable<void> create_groups(const initial_config& config, manager::realm& x, run_state& state) {
    for (const auto& group : config.groups) {
        // Arguments are named locals: g++ 12 destroys prvalue arguments of awaited calls twice.
        manager::group_properties properties;
        co_await x.create_group(group.groupname, std::move(properties));
        state.created_groups.push_back(group.groupname);
        const auto info = co_await x.get_group_by_name(group.groupname);
        state.groups.insert_or_assign(group.groupname, info.guid);
    }
    for (const auto& group : config.groups) {
        const auto self = state.groups.find(group.groupname);
        if (self == state.groups.end() || self->second.is_invalid()) continue;
        std::vector<v2::guid> members;
        for (const auto& name : group.members)
            if (const auto it = state.groups.find(name); it != state.groups.end() && !it->second.is_invalid())
                members.push_back(it->second);
        if (members.empty()) continue;
        co_await x.assign_member_groups(self->second, std::move(members));
    }
}

// The password is the user's secret: only the name is logged. (Kept out of the coroutines, whose
// frames g++ 12 cannot build when a literal's temporary array lives across a suspension.)
void log_created(const std::string& name, bool disabled) {
    spdlog::debug("Created initial user \"{}\" ({}).", name, disabled ? "disabled" : "enabled");
}

manager::user_properties properties_of(const initial_user& entry, bool disabled) {
    manager::user_properties properties;
    properties.password_validity_duration = password_validity_seconds;
    properties.locale = entry.locale_id.value_or(std::string{});
    properties.attributes.emplace("passwordForceExpired", "false");
    properties.disabled = disabled;
    return properties;
}

manager::password_requirements default_requirements() { return {8, 1, 1, 1, 1}; }

void log_rollback() { spdlog::warn("Creating the initial users failed; removing what was created."); }

awaitable<void> create_user(const std::string& name, std::string password, const initial_user& entry, bool disabled,
                            const manager::group_map& groups, manager::realm& x) {
    auto properties = properties_of(entry, disabled);
    co_await x.create_user(name, std::move(password), std::move(properties));
    const auto info = co_await x.get_user_by_name(name, false);
    for (const auto& group_name : entry.groups) {
        const auto it = groups.find(group_name);
        if (it == groups.end() || it->second.is_invalid()) continue;
        std::vector<v2::guid> user(1, info.guid);
        co_await x.assign_to_group(it->second, std::move(user));
    }
    log_created(name, disabled);
}

awaitable<void> create_users(const std::string& username, std::string password, const manager::group_map& groups,
                             const initial_config& config, manager::realm& x) {
    auto requirements = default_requirements();
    try {
        requirements = co_await x.get_password_requirements();
    } catch (...) {
        // The defaults serve when the realm cannot tell.
    }
    const utils::password_generator generator(requirements);
    const auto* primary = template_entry(config);
    if (!primary) throw std::invalid_argument("Primary user not contained in list of users.");
    co_await create_user(username, std::move(password), *primary, false, groups, x);
    for (const auto& entry : config.users) {
        if (entry.username == config.primary_user) continue;
        auto generated = generator.generate();
        co_await create_user(entry.username, std::move(generated), entry, true, groups, x);
    }
}

awaitable<void> remove_users(const std::string& username, const initial_config& config, manager::realm& x) {
    std::vector<std::string> names(1, username);
    for (const auto& entry : config.users) names.push_back(entry.username);
    for (auto& name : names) {
        if (name.empty()) continue;  // never created: an empty name is refused before the run starts
        try {
            co_await x.delete_user_by_name(std::move(name));
        } catch (...) {
            // Whatever the realm keeps stays; the next deletion follows.
        }
    }
}

awaitable<void> remove_groups(const run_state& state, manager::realm& x) {
    for (const auto& name : state.created_groups) {
        try {
            co_await x.delete_group_by_name(name);
        } catch (...) {}
    }
}

void check_username(const initial_config& config, const std::string& username) {
    const auto& primary = config.primary_user;
    if (username == primary && !primary.empty()) return;
    if (username.empty() && primary.empty())
        fail(initial_user_manager_errc::username_empty, "Username must not be empty.");
    if (!config.custom_username)
        fail(initial_user_manager_errc::custom_username_not_allowed,
             "Given username is not allowed for primary user. No custom user names allowed.");
    if (std::any_of(config.users.begin(), config.users.end(), [&](const auto& u) { return u.username == username; }))
        fail(initial_user_manager_errc::username_reserved,
             "Given username is not allowed for primary user. Username already reserved.");
    if (username.empty()) fail(initial_user_manager_errc::username_empty, "Username must not be empty.");
}

}  // namespace

void initial_user_manager::validate(const initial_config& config) {
    if (!template_entry(config))
        fail(initial_user_manager_errc::no_template_for_primary_user, "Primary user not contained in list of users.");
    for (const auto& user : config.users)
        for (const auto& group : user.groups)
            if (!has_group(config, group))
                fail(initial_user_manager_errc::user_in_unknown_group,
                     fmt::format("User \"{}\" is member of unknown group \"{}\".", user.username, group));
    for (const auto& group : config.groups)
        for (const auto& member : group.members)
            if (!has_group(config, member))
                fail(initial_user_manager_errc::group_in_unknown_group,
                     fmt::format("Group \"{}\" is member of unknown group \"{}\".", group.groupname, member));
    if (config.primary_user.empty() && !config.custom_username)
        fail(initial_user_manager_errc::no_username,
             "Primary username not set but client also not allowed to set custom username.");
}

initial_user_manager::initializable_user initial_user_manager::get_initializable_user(
    const initial_user_config& record) {
    try {
        const auto config = effective_config(record.initial_users);
        validate(config);
        initializable_user result;
        if (!config.primary_user.empty()) result.username = config.primary_user;
        result.custom_username = config.custom_username;
        return result;
    } catch (...) {
        return {std::nullopt, true};
    }
}

initial_user_manager::guard initial_user_manager::acquire() {
    bool expected = false;
    if (!in_use_.compare_exchange_strong(expected, true))
        throw std::system_error(make_error_code(initial_user_manager_errc::in_use));
    return guard(in_use_);
}

awaitable<void> initial_user_manager::create_primary_user(initial_user_config record, realm& x, std::string username,
                                                          std::string password) {
    const auto config = effective_config(record.initial_users);
    validate(config);
    const auto existing = co_await x.list_users();
    if (!existing.empty())
        fail(initial_user_manager_errc::users_already_exist, "Authentication realm already contains a user.");
    check_username(config, username);

    run_state state;
    std::exception_ptr failure;
    try {
        co_await create_groups(config, x, state);
        co_await create_users(username, std::move(password), state.groups, config, x);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    log_rollback();
    co_await remove_users(username, config, x);
    co_await remove_groups(state, x);
    std::rethrow_exception(failure);
}

void to_json(lumo::json& j, const initial_user_manager::initializable_user& value) {
    j = lumo::json::object();
    if (value.username)
        j["username"] = *value.username;
    else
        j["username"] = nullptr;
    j["custom_username"] = value.custom_username;
}

}  // namespace lumo::kivo
