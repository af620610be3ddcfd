#include <lumo/kivo/access_commands/access_commands.hpp>

#include <cstdio>
#include <typeinfo>
#include <utility>

#include <lumo/kivo/api_errors/generic_error.hpp>

namespace lumo::kivo {

namespace s = lumo::serialization;

namespace {

// One member of a parameter object: a missing required one, or a value its reader refuses, gets the
// member's frame.
template <class T, class Read>
s::read_status read_member(const lumo::json& object, std::string_view key, T& target, bool required,
                           s::deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (!required) return {};
        ctx.push_member_error(s::error_reason::missing_struct_member, std::string(key), typeid(T), {}, {}, nullptr);
        return {s::error_reason::missing_struct_member, {}};
    }
    const auto status = read(*it, target, ctx);
    if (!status)
        ctx.push_member_error(status.reason, std::string(key), typeid(T), status.expected, it->type_name(), nullptr);
    return status;
}

constexpr auto read_text = [](const lumo::json& j, std::string& target, s::deserialization_context& ctx) {
    return s::deserialize(j, target, ctx);
};

constexpr auto read_rights = [](const lumo::json& j, item_access_right_list& target, s::deserialization_context& ctx) {
    return config::value_io<item_access_right_list>::read(j, target, ctx);
};

s::read_status object_result(s::read_status status) {
    return status ? status : s::read_status{status.reason, s::expected_names::object};
}

}  // namespace

records::caller_identity caller_of(const client_context* client) {
    records::caller_identity caller;
    if (!client) return caller;
    caller.trusted = client->is_trusted();
    const auto user = client->get_user();
    if (user.is_authenticated()) caller.user = "$<" + user.realm + ">:" + user.username;
    return caller;
}

bool remove_access_group(item_config& items, std::string_view group) {
    bool changed = false;
    // The access group takes no part in the sets' ordering, so it may change in place: the elements are
    // ordinary objects the sets hand out only as const.
    for (const auto& item : items.items) {
        auto& g = const_cast<std::optional<std::string>&>(item.access_group);
        if (g && *g == group) {
            g.reset();
            changed = true;
        }
    }
    for (const auto& method : items.methods) {
        auto& g = const_cast<std::optional<std::string>&>(method.access_group);
        if (g && *g == group) {
            g.reset();
            changed = true;
        }
    }
    return changed;
}

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::accessgroup {

namespace {

get_result to_record(access_group g) {
    return {std::move(g.name), std::move(g.description), std::move(g.access_rights)};
}

std::error_code missing_manager() { return api::make_error_code(api::generic_errc::not_found); }

}  // namespace

s::read_status deserialize(const lumo::json& j, get_result& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    auto status = read_member(j, "group", target.group, true, ctx, read_text);
    if (status)
        status = read_member(j, "comment", target.comment, false, ctx,
                             [](const lumo::json& v, std::optional<std::string>& c, s::deserialization_context& x) {
                                 return s::deserialize(v, c, x);
                             });
    if (status) status = read_member(j, "access_rights", target.access_rights, true, ctx, read_rights);
    return object_result(status);
}

s::read_status deserialize(const lumo::json& j, set_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    target.comment.reset();
    target.access_rights.reset();
    auto status = read_member(j, "group", target.group, true, ctx, read_text);
    if (status)
        status = read_member(j, "comment", target.comment, false, ctx,
                             [](const lumo::json& v, std::optional<lumo::json>& c, s::deserialization_context&) {
                                 if (v.is_object() || v.is_array()) return s::read_status::invalid_type({});
                                 c = v;
                                 return s::read_status{};
                             });
    if (status)
        status = read_member(j, "access_rights", target.access_rights, false, ctx,
                             [](const lumo::json& v, std::optional<item_access_right_list>& r,
                                s::deserialization_context& x) { return s::read_optional(v, r, x, read_rights); });
    return object_result(status);
}

void to_json(lumo::json& j, const get_result& value) {
    j = lumo::json::object();
    config::value_io<item_access_right_list>::write(j["access_rights"], value.access_rights);
    j["comment"] = value.comment ? lumo::json(*value.comment) : lumo::json(nullptr);
    j["group"] = value.group;
}

void to_json(lumo::json& j, const list_result& value) {
    j = lumo::json::object();
    auto& groups = j["accessgroups"] = lumo::json::array();
    for (const auto& g : value.accessgroups) to_json(groups.emplace_back(), g);
    j["total_count"] = value.total_count;
}

std::string comment_text(const lumo::json& scalar) {
    if (const auto* text = scalar.get_ptr<const lumo::json::string_t*>()) return *text;
    if (const auto* b = scalar.get_ptr<const lumo::json::boolean_t*>()) return *b ? "1" : "0";
    if (const auto* u = scalar.get_ptr<const lumo::json::number_unsigned_t*>()) return std::to_string(*u);
    if (const auto* i = scalar.get_ptr<const lumo::json::number_integer_t*>()) return std::to_string(*i);
    if (const auto* d = scalar.get_ptr<const lumo::json::number_float_t*>()) {
        const int size = std::snprintf(nullptr, 0, "%f", *d);
        std::string out(static_cast<std::size_t>(size), '\0');
        std::snprintf(out.data(), out.size() + 1, "%f", *d);
        return out;
    }
    return {};
}

const list_members<get_result>& list_member_table() {
    static const list_members<get_result> table{member("group", &get_result::group),
                                                member("comment", &get_result::comment),
                                                member("access_rights", &get_result::access_rights)};
    return table;
}

void add_handler::operator()(const api::request_context& request, add_parameter&& p, std::string& result,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = missing_manager();
        return;
    }
    const auto caller = caller_of(request.client.get());
    ctx.manager->create_access_group(p.group, std::move(p.access_rights), std::move(p.comment), &caller, error);
    if (error) return;
    // Items may have named the group before it existed.
    ctx.changed(p.group);
    result = std::move(p.group);
}

void del_handler::operator()(const api::request_context& request, std::string&& name, api::no_result_t&,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = missing_manager();
        return;
    }
    const auto caller = caller_of(request.client.get());
    ctx.manager->delete_access_group(name, &caller, error);
    // Only after the access configuration is released: the two locks are never held together.
    if (error) return;
    if (ctx.project && ctx.remove_access_group) ctx.remove_access_group(*ctx.project, name);
    ctx.changed(name);
}

void get_handler::operator()(const api::request_context&, std::string&& name, get_result& result,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = missing_manager();
        return;
    }
    auto group = get_access_group(*ctx.manager->config(), name, error);
    if (!error) result = to_record(std::move(group));
}

void list_handler::operator()(const api::request_context&, filter_parameters&& p, list_result& result,
                              std::error_code& error) const {
    if (!ctx.manager) {
        error = missing_manager();
        return;
    }
    std::vector<get_result> records;
    for (auto& g : list_access_groups(*ctx.manager->config())) records.push_back(to_record(std::move(g)));
    auto page = apply_filter_parameters(std::move(records), list_member_table(), p);
    result.total_count = page.total_count;
    result.accessgroups = std::move(page.records);
}

void set_handler::operator()(const api::request_context& request, set_parameter&& p, api::no_result_t&,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = missing_manager();
        return;
    }
    std::optional<std::string> comment;
    if (p.comment) comment = comment_text(*p.comment);
    const auto caller = caller_of(request.client.get());
    ctx.manager->modify_access_group(p.group, std::move(p.access_rights), std::move(comment), &caller, error);
    if (!error) ctx.changed(p.group);
}

}  // namespace lumo::kivo::kivoshell3::accessgroup

namespace lumo::kivo::kivoshell3::trusted_network {

namespace {

constexpr auto read_entry = [](const lumo::json& j, trusted_network_entry& target, s::deserialization_context& ctx) {
    return config::value_io<trusted_network_entry>::read(j, target, ctx);
};

// The entry's own kind with the address fields of `wanted`; the manager compares those only.
template <class Action>
void with_fields(const trusted_network_entry& wanted, Action&& action) {
    std::visit([&]<class W>(const W& w) { action(static_cast<const typename W::base_type&>(w)); }, wanted);
}

}  // namespace

s::read_status deserialize(const lumo::json& j, entry_parameter& target, s::deserialization_context& ctx) {
    return read_entry(j, target.entry, ctx);
}

s::read_status deserialize(const lumo::json& j, replace_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    auto status = read_member(j, "to_replace", target.to_replace, true, ctx, read_entry);
    if (status) status = read_member(j, "new_entry", target.new_entry, true, ctx, read_entry);
    return object_result(status);
}

void to_json(lumo::json& j, const list_result& value) {
    j = lumo::json::object();
    config::value_io<std::vector<trusted_network_entry>>::write(j["trusted_networks"], value.trusted_networks);
    j["total_count"] = value.total_count;
}

void add_handler::operator()(const api::request_context&, entry_parameter&& p, api::no_result_t&,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = api::make_error_code(api::generic_errc::not_found);
        return;
    }
    const bool preset = std::visit([](const auto& e) { return e.preset; }, p.entry);
    if (preset && !ctx.workspace()) {
        error = access_errc::trusted_network_preset_cannot_be_added;
        return;
    }
    with_fields(p.entry, [&](const auto& fields) { ctx.manager->add_trusted_network(fields, preset, error); });
}

void del_handler::operator()(const api::request_context&, entry_parameter&& p, api::no_result_t&,
                             std::error_code& error) const {
    if (!ctx.manager) {
        error = api::make_error_code(api::generic_errc::not_found);
        return;
    }
    with_fields(p.entry,
                [&](const auto& fields) { ctx.manager->remove_trusted_network(fields, ctx.workspace(), error); });
}

void replace_handler::operator()(const api::request_context&, replace_parameter&& p, api::no_result_t&,
                                 std::error_code& error) const {
    if (!ctx.manager) {
        error = api::make_error_code(api::generic_errc::not_found);
        return;
    }
    with_fields(p.to_replace, [&](const auto& fields) {
        ctx.manager->replace_trusted_networks(fields, ctx.workspace(), std::move(p.new_entry), error);
    });
}

void list_handler::operator()(const api::request_context&, api::no_param_t&&, list_result& result,
                              std::error_code& error) const {
    if (!ctx.manager) {
        error = api::make_error_code(api::generic_errc::not_found);
        return;
    }
    result.trusted_networks = ctx.manager->list_trusted_networks();
    result.total_count = static_cast<std::int64_t>(result.trusted_networks.size());
}

}  // namespace lumo::kivo::kivoshell3::trusted_network

namespace lumo::kivo::kivoshell3::util {

void istrusted_handler::operator()(const api::request_context& request, api::no_param_t&&, bool& result,
                                   std::error_code&) const {
    result = request.client && request.client->is_trusted();
}

}  // namespace lumo::kivo::kivoshell3::util

namespace lumo::kivo::kivoshell3::acl {

s::read_status deserialize(const lumo::json& j, test_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    return object_result(read_member(j, "command", target.command, true, ctx, read_text));
}

void to_json(lumo::json& j, const test_result& value) {
    j = lumo::json::object();
    j["accessible"] = value.accessible;
    if (!value.reason)
        j["reason"] = nullptr;
    else
        j["reason"] = {{"category", value.reason.category().name()},
                       {"errc", value.reason.value()},
                       {"message", value.reason.message()}};
}

test_result test_access(const api::api_tree& tree, std::string_view command, const std::vector<auth_id>& groups) {
    const api::command_path path{std::string(command)};
    std::vector<std::string_view> names;
    names.reserve(groups.size());
    for (const auto& g : groups) names.push_back(g.name);
    test_result result;
    const auto node = api::resolve_checked(tree.root(), path.segments(), names, result.reason);
    result.accessible = node != nullptr;
    if (result.accessible) result.reason.clear();
    return result;
}

void test_handler::operator()(const api::request_context& request, test_parameter&& p, test_result& result,
                              std::error_code& error) const {
    const api::api_tree* tree = nullptr;
    std::shared_ptr<api::api_manager> manager;
    if (project) {
        manager = project->api();
        if (manager) tree = &manager->tree();
    } else if (server_tree) {
        tree = server_tree();
    }
    if (!tree) {
        error = api::make_error_code(api::generic_errc::not_found);
        return;
    }
    std::vector<auth_id> groups;
    if (request.client) groups = request.client->get_user().groups;
    result = test_access(*tree, p.command, groups);
}

}  // namespace lumo::kivo::kivoshell3::acl

namespace lumo::kivo {

void register_access_commands(command_registry& registry, access_command_services services) {
    namespace ag = kivoshell3::accessgroup;
    const auto shared = std::make_shared<access_command_services>(std::move(services));
    const auto context_of = [shared](api::project_services& project) {
        return ag::context{shared->access_of ? shared->access_of(project) : nullptr, &project,
                           shared->remove_access_group, shared->access_group_changed};
    };
    const auto add = [&]<class H>(const char* path, std::type_identity<H>) {
        registry.add_project_command(
            path, [context_of](std::string name, const command_entry& entry, api::project_services& project) {
                return api::make_handler_node(std::move(name), H{context_of(project)}, entry.flags);
            });
    };
    add("accessgroup.add", std::type_identity<ag::add_handler>{});
    add("accessgroup.del", std::type_identity<ag::del_handler>{});
    add("accessgroup.get", std::type_identity<ag::get_handler>{});
    add("accessgroup.list", std::type_identity<ag::list_handler>{});
    add("accessgroup.set", std::type_identity<ag::set_handler>{});
    namespace tn = kivoshell3::trusted_network;
    const auto add_network = [&]<class H>(const char* path, std::type_identity<H>) {
        registry.add_project_command(
            path, [shared](std::string name, const command_entry& entry, api::project_services& project) {
                return api::make_handler_node(
                    std::move(name), H{tn::context{shared->access_of ? shared->access_of(project) : nullptr, &project}},
                    entry.flags);
            });
    };
    add_network("trusted_network.add", std::type_identity<tn::add_handler>{});
    add_network("trusted_network.del", std::type_identity<tn::del_handler>{});
    add_network("trusted_network.replace", std::type_identity<tn::replace_handler>{});
    add_network("trusted_network.list", std::type_identity<tn::list_handler>{});
    registry.add_project_command(
        "util.istrusted", [](std::string name, const command_entry& entry, api::project_services&) {
            return api::make_handler_node(std::move(name), kivoshell3::util::istrusted_handler{}, entry.flags);
        });
    registry.add_server_command("util.istrusted", [](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), kivoshell3::util::istrusted_handler{}, entry.flags);
    });
    registry.add_project_command(
        "acl.test", [](std::string name, const command_entry& entry, api::project_services& project) {
            return api::make_handler_node(std::move(name), kivoshell3::acl::test_handler{&project, {}}, entry.flags);
        });
    registry.add_server_command("acl.test", [shared](std::string name, const command_entry& entry) {
        return api::make_handler_node(std::move(name), kivoshell3::acl::test_handler{nullptr, shared->server_tree},
                                      entry.flags);
    });
}

}  // namespace lumo::kivo
