#include <lumo/kivo/authentication/initial_user_realm.hpp>

namespace lumo::kivo {

using boost::asio::awaitable;

awaitable<std::vector<initial_user_manager::user_info>> initial_user_realm::list_users() {
    const auto users = co_await realm_->list_users();
    std::vector<initial_user_manager::user_info> out;
    out.reserve(users.size());
    for (const auto& u : users) out.push_back({u.guid, u.username});
    co_return out;
}

awaitable<void> initial_user_realm::create_group(std::string name, initial_user_manager::group_properties p) {
    group_properties properties{std::move(p.roles), std::move(p.description), std::move(p.attributes)};
    co_await realm_->create_group(std::move(name), std::move(properties));
}

awaitable<initial_user_manager::group_info> initial_user_realm::get_group_by_name(std::string name) {
    const auto group = co_await realm_->get_group_data_by_name(std::move(name));
    co_return initial_user_manager::group_info{group.guid(), std::string(group.groupname())};
}

awaitable<void> initial_user_realm::assign_member_groups(iosdk::v2::guid group, std::vector<iosdk::v2::guid> members) {
    co_await realm_->assign_group_to_group(group, std::move(members));
}

awaitable<initial_user_manager::password_requirements> initial_user_realm::get_password_requirements() {
    const auto r = co_await realm_->password_requirements();
    initial_user_manager::password_requirements out;
    out.length = r.min_length;
    out.upper = r.num_uppercase;
    out.lower = r.num_lowercase;
    out.digits = r.num_digit;
    out.symbols = r.num_special;
    co_return out;
}

awaitable<void> initial_user_realm::create_user(std::string name, std::string secret,
                                                initial_user_manager::user_properties p) {
    user_properties properties;
    properties.password_validity_duration = p.password_validity_duration;
    properties.first_name = std::move(p.first_name);
    properties.middle_name = std::move(p.middle_name);
    properties.last_name = std::move(p.last_name);
    properties.locale = std::move(p.locale);
    properties.description = std::move(p.description);
    properties.attributes = std::move(p.attributes);
    properties.network_trust_requirement = p.network_trust_requirement;
    properties.disabled = p.disabled;
    co_await realm_->create_user(std::move(name), std::move(secret), std::move(properties));
}

awaitable<initial_user_manager::user_info> initial_user_realm::get_user_by_name(std::string name,
                                                                                bool resolve_all_groups) {
    const auto user = co_await realm_->get_user_by_name(std::move(name), resolve_all_groups);
    co_return initial_user_manager::user_info{user.guid, user.username};
}

awaitable<void> initial_user_realm::assign_to_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> users) {
    co_await realm_->assign_user_to_group(group, std::move(users));
}

awaitable<void> initial_user_realm::delete_user_by_name(std::string name) {
    co_await realm_->delete_user_by_name(std::move(name));
}

awaitable<void> initial_user_realm::delete_group_by_name(std::string name) {
    co_await realm_->delete_group_by_name(std::move(name));
}

}  // namespace lumo::kivo
