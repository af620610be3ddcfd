#include <lumo/kivo/admin_commands/admin_commands.hpp>

#include <memory>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/authentication/authentication_manager.hpp>
#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/utils/error_category.hpp>

#include "admin_detail.hpp"

namespace lumo::kivo::kivoshell3 {

namespace s = lumo::serialization;

namespace {

constexpr utils::error_text usergroup_texts[] = {
    {usergroup_errc::success, "no error"},
    {usergroup_errc::not_found, "not found"},
    {usergroup_errc::already_exists, "already exists"},
    {usergroup_errc::invalid_provider, "invalid provider"},
};

template <class Record>
list_member<Record> text_member(std::string_view name, const std::string& (*get)(const Record&)) {
    return computed_member<Record>(name, name, [get](const Record& r) -> const std::string& { return get(r); });
}

}  // namespace

const std::error_category& usergroup_error_category() noexcept {
    static const utils::table_error_category category("lumo:kivo:api:usergroup", usergroup_texts);
    return category;
}

std::error_code make_error_code(usergroup_errc e) noexcept { return {static_cast<int>(e), usergroup_error_category()}; }

namespace user {

s::read_status deserialize(const lumo::json& j, list_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    auto status = read_filter_members(j, target.list, ctx);
    if (!status) return status;
    target.realm.reset();
    const auto it = j.find("realm");
    if (it == j.end()) return {};
    status = s::read_optional(*it, target.realm, ctx,
                              [](const lumo::json& v, std::string& text, s::deserialization_context& c) {
                                  return s::deserialize(v, text, c);
                              });
    if (!status)
        ctx.push_member_error(status.reason, "realm", typeid(std::optional<std::string>), status.expected,
                              it->type_name(), nullptr);
    return status;
}

const list_members<listed_user>& user_list_members() {
    using u = listed_user;
    static const list_members<listed_user> table{
        text_member<u>("id", [](const u& r) -> const std::string& { return r.id; }),
        text_member<u>("username", [](const u& r) -> const std::string& { return r.user->username; }),
        text_member<u>("first_name", [](const u& r) -> const std::string& { return r.user->first_name; }),
        text_member<u>("middle_name", [](const u& r) -> const std::string& { return r.user->middle_name; }),
        text_member<u>("last_name", [](const u& r) -> const std::string& { return r.user->last_name; }),
        text_member<u>("locale_id", [](const u& r) -> const std::string& { return r.user->locale_id; }),
        text_member<u>("description", [](const u& r) -> const std::string& { return r.user->description; }),
        text_member<u>("comment", [](const u& r) -> const std::string& { return r.user->description; }),
        computed_member<u>("disabled", "disabled", [](const u& r) { return r.user->disabled; }),
        computed_member<u>("deactivated", "deactivated", [](const u& r) { return r.user->disabled; }),
        computed_member<u>("password_is_expired", "password_is_expired",
                           [](const u& r) { return r.user->password_is_expired(); }),
        computed_member<u>("password_timestamp", "password_timestamp",
                           [](const u& r) { return r.user->last_password_change.ticks(); }),
        computed_member<u>("password_expiry_duration", "password_expiry_duration",
                           [](const u& r) { return r.user->password_expiry_days; }),
        computed_member<u>("auto_logout_duration", "auto_logout_duration",
                           [](const u& r) { return r.user->auto_logout_duration; }),
    };
    return table;
}

void to_json(lumo::json& j, const list_result& value) {
    j = lumo::json::object();
    j["total_count"] = value.total_count;
    auto& users = j["users"] = lumo::json::array();
    for (const auto& u : value.users) write_user_info(users.emplace_back(), u);
}

list_result list_page(std::vector<user_info> users, const filter_parameters& parameters) {
    std::vector<listed_user> records;
    records.reserve(users.size());
    for (auto& u : users) records.push_back({&u, qualified_name(u)});
    auto page = apply_filter_parameters(std::move(records), user_list_members(), parameters);
    list_result result;
    result.total_count = page.total_count;
    result.users.reserve(page.records.size());
    for (auto& r : page.records) result.users.push_back(std::move(*r.user));
    return result;
}

}  // namespace user

namespace usergroup {

const list_members<listed_group>& group_list_members() {
    using g = listed_group;
    static const list_members<listed_group> table{
        text_member<g>("id", [](const g& r) -> const std::string& { return r.id; }),
        text_member<g>("groupname", [](const g& r) -> const std::string& { return r.groupname; }),
        text_member<g>("description", [](const g& r) -> const std::string& { return r.description; }),
        text_member<g>("comment", [](const g& r) -> const std::string& { return r.description; }),
    };
    return table;
}

void to_json(lumo::json& j, const listed_group& value) {
    j = lumo::json::object();
    j["comment"] = value.description;
    j["data"] = lumo::json::object();
    j["description"] = value.description;
    j["groupname"] = value.groupname;
    j["guid"] = value.guid;
    j["member_groups"] = value.member_groups;
}

void to_json(lumo::json& j, const list_result& value) {
    j = lumo::json::object();
    j["total_count"] = value.total_count;
    auto& groups = j["usergroups"] = lumo::json::array();
    for (const auto& g : value.usergroups) to_json(groups.emplace_back(), g);
}

list_result list_page(std::vector<listed_group> groups, const filter_parameters& parameters) {
    auto page = apply_filter_parameters(std::move(groups), group_list_members(), parameters);
    return {page.total_count, std::move(page.records)};
}

}  // namespace usergroup

namespace admin_detail {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using manager_source = std::function<authentication_manager*()>;

usergroup::listed_group to_listed_group(const iosdk::v2::auth_groupdata& record, authentication_realm& realm) {
    usergroup::listed_group g;
    g.guid = guid_text(record.guid());
    g.groupname = std::string(record.groupname().data(), record.groupname().size());
    g.realm = std::string(realm.name());
    g.description = std::string(record.description().data(), record.description().size());
    for (const auto& member : record.members())
        g.member_groups.push_back(realm.find_cached_group_name(member).value_or(guid_text(member)));
    g.id = qualified_name(auth_id(record.guid(), g.groupname, g.realm));
    return g;
}

struct user_list_handler {
    admin_scope scope;
    using parameter_type = user::list_parameter;
    using result_type = user::list_result;

    awaitable<void> operator()(const api::request_context&, user::list_parameter p, user::list_result& result,
                               std::error_code& ec) const {
        const auto realm = choose_realm(scope.manager, p.realm);
        if (!realm) {
            ec = make_error_code(authentication_manager_errc::unknown_realm);
            co_return;
        }
        std::vector<user_info> users = co_await realm->list_users();
        result = user::list_page(std::move(users), p.list);
        // The stored data only for the users of the page: filter and sort never see it.
        if (auto* m = scope.manager ? scope.manager() : nullptr)
            for (auto& u : result.users) m->complete_user_record(u);
    }
};

struct group_list_handler {
    admin_scope scope;
    using parameter_type = usergroup::list_parameter;
    using result_type = usergroup::list_result;

    awaitable<void> operator()(const api::request_context&, usergroup::list_parameter p, usergroup::list_result& result,
                               std::error_code& ec) const {
        const auto realm = choose_realm(scope.manager, p.realm);
        if (!realm) {
            ec = make_error_code(usergroup_errc::invalid_provider);
            co_return;
        }
        std::vector<iosdk::v2::auth_groupdata> records = co_await realm->list_groups();
        std::vector<usergroup::listed_group> groups;
        groups.reserve(records.size());
        const std::string realm_name(realm->name());
        // Listing filled the realm's name cache, so member names need no further requests.
        for (const auto& record : records) groups.push_back(to_listed_group(record, *realm));
        result = usergroup::list_page(std::move(groups), p.list);
    }
};

}  // namespace admin_detail

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo {

void register_admin_commands(command_registry& registry, admin_scope server,
                             std::function<admin_scope(api::project_services&)> project) {
    const auto add = [&]<class H>(const char* path, std::type_identity<H>) {
        registry.add_server_command(path, [server](std::string name, const command_entry& entry) {
            return api::make_handler_node(std::move(name), H{server}, entry.flags);
        });
        registry.add_project_command(path, [project](std::string name, const command_entry& entry,
                                                     api::project_services& services) {
            return api::make_handler_node(std::move(name), H{project ? project(services) : admin_scope{}}, entry.flags);
        });
    };
    using namespace kivoshell3::admin_detail;
    add("user.list", std::type_identity<user_list_handler>{});
    add("usergroup.list", std::type_identity<group_list_handler>{});
    add("user.set", std::type_identity<user_set_handler>{});
    add("user.del", std::type_identity<user_del_handler>{});
    add("usergroup.get", std::type_identity<group_get_handler>{});
    add("usergroup.del", std::type_identity<group_del_handler>{});
    add("usergroup.set", std::type_identity<group_set_handler>{});
}

}  // namespace lumo::kivo
