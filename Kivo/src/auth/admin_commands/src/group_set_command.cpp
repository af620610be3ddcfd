// "usergroup.set": a group's description, member groups and data entries, with the audit pictures before and after.

#include <algorithm>
#include <iterator>
#include <typeinfo>
#include <utility>

#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/kivo/userdata_storage/userdata_storage.hpp>
#include <lumo/utils/serialization/io_value.hpp>

#include "admin_detail.hpp"

namespace lumo::kivo::kivoshell3::usergroup {

namespace s = lumo::serialization;

namespace {

s::read_status read_text(const lumo::json& j, std::string& target) {
    s::deserialization_context inner;
    return s::deserialize(j, target, inner);
}

// Reads one member when present and not null; a failure gets the member's frame.
template <class Read>
s::read_status read_member(const lumo::json& object, const char* key, s::deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    const auto status = read(*it);
    if (!status) ctx.push_member_error(status.reason, key, typeid(void), status.expected, it->type_name(), nullptr);
    return status;
}

}  // namespace

s::read_status deserialize(const lumo::json& j, set_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    target = {};
    const auto name = j.find("groupname");
    if (name == j.end()) {
        ctx.push_member_error(s::error_reason::missing_struct_member, "groupname", typeid(std::string), {}, {},
                              nullptr);
        return {s::error_reason::missing_struct_member, {}};
    }
    auto status = read_text(*name, target.groupname);
    if (!status) {
        ctx.push_member_error(status.reason, "groupname", typeid(std::string), status.expected, name->type_name(),
                              nullptr);
        return status;
    }
    status = read_member(j, "realm", ctx, [&](const lumo::json& v) { return read_text(v, target.realm.emplace()); });
    if (!status) return status;
    status = read_member(j, "member_groups", ctx, [&](const lumo::json& v) -> s::read_status {
        if (!v.is_array()) return s::read_status::invalid_type(s::expected_names::array);
        auto& names = target.member_groups.emplace();
        for (const auto& item : v) {
            const auto st = read_text(item, names.emplace_back());
            if (!st) return st;
        }
        return {};
    });
    if (!status) return status;
    status = read_member(j, "data", ctx, [&](const lumo::json& v) -> s::read_status {
        if (!v.is_object()) return s::read_status::invalid_type(s::expected_names::object);
        auto& entries = target.data.emplace();
        for (const auto& [key, entry] : v.items()) {
            iosdk::v2::io_value value;
            std::int64_t priority = 0;
            if (!entry.is_null()) {
                if (!entry.is_object()) return s::read_status::invalid_type(s::expected_names::object);
                s::deserialization_context inner;
                if (const auto it = entry.find("value"); it != entry.end() && !it->is_null()) {
                    const auto st = s::deserialize(*it, value, inner);
                    if (!st) return st;
                }
                if (const auto it = entry.find("priority"); it != entry.end() && !it->is_null()) {
                    if (!it->is_number_integer()) return s::read_status::invalid_type(s::expected_names::integer);
                    const auto st = s::deserialize(*it, priority, inner);
                    if (!st) return st;
                }
            }
            entries.emplace_back(key, std::move(value), priority);
        }
        return {};
    });
    if (!status) return status;
    // The description is taken as text whatever scalar it comes as; null clears it.
    if (const auto it = j.find("comment"); it != j.end()) {
        if (it->is_null())
            target.comment.emplace();
        else if (it->is_string())
            target.comment.emplace(it->get<std::string>());
        else if (it->is_number() || it->is_boolean())
            target.comment.emplace(it->dump());
        else {
            ctx.push_member_error(s::error_reason::invalid_type, "comment", typeid(std::string), {}, it->type_name(),
                                  nullptr);
            return {s::error_reason::invalid_type, {}};
        }
    }
    return {};
}

}  // namespace lumo::kivo::kivoshell3::usergroup

namespace lumo::kivo::kivoshell3::admin_detail {

namespace {

// "category:value", the form of error codes in the store's warnings.
std::string code_text(const std::error_code& e) {
    return std::string(e.category().name()) + ":" + std::to_string(e.value());
}

}  // namespace

boost::asio::awaitable<void> group_set_handler::operator()(const api::request_context& request,
                                                           usergroup::set_parameter p, api::no_result_t&,
                                                           std::error_code& ec) const {
    const auto realm = choose_realm(scope.manager, p.realm);
    if (!realm) {
        ec = make_error_code(authentication_manager_errc::unknown_realm);
        co_return;
    }
    auto* manager = scope.manager ? scope.manager() : nullptr;
    auto* store = scope.user_data ? scope.user_data() : nullptr;
    const std::string realm_name(realm->name());

    const iosdk::v2::auth_groupdata present = co_await realm->get_group_data_by_name(p.groupname);
    const auto group = present.guid();
    usergroup::group_audit_record before;
    before.realm = realm_name;
    before.groupname = std::string(present.groupname().data(), present.groupname().size());
    const std::string description(present.description().data(), present.description().size());
    if (!description.empty()) before.description = description;
    std::vector<iosdk::v2::guid> present_members(present.members().begin(), present.members().end());
    before.member_groups = present_members;
    if (store) {
        std::error_code ignored;  // a failed read leaves the old picture without data
        for (auto& [key, entry] : store->load_group_entries(group, ignored))
            before.data.emplace_back(key, entry.value, entry.priority);
        std::sort(before.data.begin(), before.data.end(),
                  [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    }

    std::vector<iosdk::v2::guid> wanted;
    if (p.member_groups)
        for (const auto& name : *p.member_groups)
            wanted.push_back((co_await realm->get_group_data_by_name(name)).guid());

    group_property_changes changes;
    if (p.comment) changes.description = p.comment->value_or("");
    co_await realm->modify_group(group, std::move(changes));

    if (p.member_groups) {
        auto current = present_members;
        std::sort(current.begin(), current.end(), guid_before);
        std::sort(wanted.begin(), wanted.end(), guid_before);
        // Multiset differences: a guid listed k times on one side and m on the other remains k - m times.
        std::vector<iosdk::v2::guid> leave, join;
        std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(), std::back_inserter(leave),
                            guid_before);
        std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(), std::back_inserter(join),
                            guid_before);
        if (!leave.empty()) co_await realm->remove_group_from_group(group, leave);
        if (!join.empty()) co_await realm->assign_group_to_group(group, join);
    }

    if (p.data && store) {
        const auto warn = [&](const std::string* key, std::int64_t priority, const std::error_code& e) {
            if (!manager || !manager->logger()) return;
            if (!key)
                manager->logger()->warn(
                    "Unable to add group to userdata storage.\n  groupname(): {}\n  guid(): {}\n  error_code(): {}:{}",
                    p.groupname, guid_text(group), code_text(e), e.message());
            else
                manager->logger()->warn(
                    "Unable to change group userdata entry.\n  groupname(): {}\n  guid(): {}\n  key(): {}\n  "
                    "priority(): {}\n  error_code(): {}:{}",
                    p.groupname, guid_text(group), *key, priority, code_text(e), e.message());
        };
        std::error_code e;
        store->add_realm_group(realm_name, group, e);
        if (e) {
            warn(nullptr, 0, e);
        } else {
            for (const auto& [key, value, priority] : *p.data) {
                if (value.empty())
                    store->delete_group_value(group, key, e);
                else
                    store->set_group_value(group, key, value, priority, e);
                if (e) warn(&key, priority, e);
            }
        }
    }

    usergroup::group_audit_record after = before;
    if (p.member_groups) after.member_groups = wanted;
    if (p.data)
        for (const auto& [key, value, priority] : *p.data) {
            const auto it = std::find_if(after.data.begin(), after.data.end(),
                                         [&](const auto& entry) { return std::get<0>(entry) == key; });
            if (value.empty()) {
                if (it != after.data.end()) after.data.erase(it);
            } else if (it != after.data.end()) {
                std::get<1>(*it) = value;
                std::get<2>(*it) = priority;
            } else {
                after.data.emplace_back(key, value, priority);
            }
        }
    if (p.comment) after.description = p.comment->has_value() && !(*p.comment)->empty() ? *p.comment : std::nullopt;

    lumo::json old_object, new_object;
    usergroup::to_json(old_object, before);
    usergroup::to_json(new_object, after);
    write_audit(scope, request, "usergroup", "modify",
                {{"newObject", std::move(new_object)}, {"oldObject", std::move(old_object)}, {"version", 0u}});
    ec.clear();
}

}  // namespace lumo::kivo::kivoshell3::admin_detail
