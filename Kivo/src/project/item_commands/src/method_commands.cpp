// The "method" command area and the JSON forms of method definitions.

#include <lumo/kivo/item_commands/method_commands.hpp>

#include <array>

#include <fmt/format.h>

#include <lumo/kivo/item_commands/item_commands.hpp>
#include <lumo/kivo/project/project.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/utils/error_category.hpp>
#include <lumo/utils/serialization/members.hpp>

namespace lumo::kivo {

namespace s = lumo::serialization;
namespace sdk = iosdk::v2;
using s::read_status;

namespace {

read_status read_identifier(const lumo::json& j, sdk::plc_identifier& target, s::deserialization_context& ctx) {
    return config::value_io<sdk::plc_identifier>::read(j, target, ctx);
}

// "flags": an object whose "auditable" is a boolean (or, where `allow_null`, null: left as it was).
read_status read_auditable(const lumo::json& j, std::optional<bool>& target, bool allow_null,
                           s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    return s::read_member<bool>(j, "auditable", ctx, [&](const lumo::json& v) -> read_status {
        if (v.is_null() && allow_null) return {};
        if (!v.is_boolean()) return read_status::invalid_type(s::expected_names::boolean);
        target = v.get<bool>();
        return {};
    });
}

// A scalar's text form: strings as they are, booleans "true"/"false", numbers in their shortest form.
read_status read_text_change(const lumo::json& j, text_change& target) {
    target.given = true;
    switch (j.type()) {
        case lumo::json::value_t::null:
            target.value.reset();
            return {};
        case lumo::json::value_t::string:
            target.value = j.get<std::string>();
            return {};
        case lumo::json::value_t::boolean:
            target.value = j.get<bool>() ? "true" : "false";
            return {};
        case lumo::json::value_t::number_integer:
            target.value = fmt::format("{}", j.get<std::int64_t>());
            return {};
        case lumo::json::value_t::number_unsigned:
            target.value = fmt::format("{}", j.get<std::uint64_t>());
            return {};
        case lumo::json::value_t::number_float:
            target.value = fmt::format("{}", j.get<double>());
            return {};
        default:
            target.given = false;
            return read_status::invalid_type({});
    }
}

void write_identifier(lumo::json& j, const sdk::plc_identifier& id) {
    config::value_io<sdk::plc_identifier>::write(j, id);
}

}  // namespace

read_status deserialize(const lumo::json& j, method_info& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    if (!j.contains("alias")) return s::missing_member<std::string>("alias", ctx);
    auto status = s::read_member<std::string>(
        j, "alias", ctx, [&](const lumo::json& v) { return s::read_string_value(v, target.alias); });
    if (!status) return status;
    if (!j.contains("method_name")) return s::missing_member<sdk::plc_identifier>("method_name", ctx);
    status = s::read_member<sdk::plc_identifier>(
        j, "method_name", ctx, [&](const lumo::json& v) { return read_identifier(v, target.method_name, ctx); });
    if (!status) return status;
    status = s::read_member<sdk::plc_identifier>(
        j, "object_name", ctx, [&](const lumo::json& v) { return read_identifier(v, target.object_name, ctx); });
    if (!status) return status;
    if (!j.contains("server")) return s::missing_member<std::string>("server", ctx);
    status = s::read_member<std::string>(j, "server", ctx,
                                         [&](const lumo::json& v) { return s::read_string_value(v, target.server); });
    if (!status) return status;
    // Read and checked, then left aside: a definition's rights come from its access group.
    status = s::read_member<item_access_right_list>(j, "access", ctx, [&](const lumo::json& v) {
        item_access_right_list ignored;
        return config::value_io<item_access_right_list>::read(v, ignored, ctx);
    });
    if (!status) return status;
    for (const auto& [key, slot] :
         {std::pair{"access_group", &method_info::access_group}, std::pair{"description", &method_info::description}}) {
        status = s::read_member<std::string>(j, key, ctx, [&, slot = slot](const lumo::json& v) -> read_status {
            if (v.is_null()) return {};
            return s::read_string_value(v, (target.*slot).emplace());
        });
        if (!status) return status;
    }
    return s::read_member<method_info::flags_t>(j, "flags", ctx, [&](const lumo::json& v) {
        std::optional<bool> auditable;
        const auto read = read_auditable(v, auditable, false, ctx);
        if (read && auditable) target.flags.auditable = *auditable;
        return read;
    });
}

void to_json(lumo::json& j, const method_info& v) {
    j = lumo::json::object();
    j["alias"] = v.alias;
    write_identifier(j["method_name"], v.method_name);
    write_identifier(j["object_name"], v.object_name);
    j["server"] = v.server;
    config::value_io<item_access_right_list>::write(j["access"], v.access);
    j["access_group"] = v.access_group ? lumo::json(*v.access_group) : lumo::json(nullptr);
    j["description"] = v.description ? lumo::json(*v.description) : lumo::json(nullptr);
    j["flags"] = lumo::json{{"auditable", v.flags.auditable}};
}

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

namespace {

constexpr std::array<utils::error_text, 3> method_texts{{
    {method_errc::success, "no error"},
    {method_errc::not_found, "not found"},
    {method_errc::already_exists, "already exists"},
}};

constinit const utils::table_error_category method_category{"lumo:kivo:api:method", method_texts};

}  // namespace

const std::error_category& method_error_category() noexcept { return method_category; }

std::error_code make_error_code(method_errc e) noexcept { return {static_cast<int>(e), method_category}; }

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::method {

namespace {

// The project's item manager, with the rights of access groups for the list.
std::optional<item_manager> manager_of(const std::weak_ptr<Project>& weak) {
    const auto project = weak.lock();
    if (!project) return std::nullopt;
    auto manager = make_item_manager(*project);
    manager.set_access_lookup([weak](const std::optional<std::string>& group) -> item_access_right_list {
        const auto p = weak.lock();
        if (!p) return {};
        if (!group) return p->get_default_item_access();
        std::error_code ignored;
        return p->get_group_rights(*group, ignored);
    });
    return manager;
}

std::error_code project_gone() { return make_error_code(std::errc::operation_canceled); }

}  // namespace

read_status deserialize(const lumo::json& j, set_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    // Null counts as absent for the identifiers and the server.
    const auto present = [&](std::string_view key) {
        const auto it = j.find(key);
        return it != j.end() && !it->is_null();
    };
    read_status status;
    for (const auto& [key, slot] : {std::pair{"method_name", &method_info_set::method_name},
                                    std::pair{"object_name", &method_info_set::object_name}}) {
        if (!present(key)) continue;
        status = s::read_member<sdk::plc_identifier>(j, key, ctx, [&, slot = slot](const lumo::json& v) {
            return read_identifier(v, (target.*slot).emplace(), ctx);
        });
        if (!status) return status;
    }
    if (present("server"))
        status = s::read_member<std::string>(
            j, "server", ctx, [&](const lumo::json& v) { return s::read_string_value(v, target.server.emplace()); });
    if (!status) return status;
    for (const auto& [key, slot] : {std::pair{"access_group", &method_info_set::access_group},
                                    std::pair{"description", &method_info_set::description}}) {
        status = s::read_member<std::string>(
            j, key, ctx, [&, slot = slot](const lumo::json& v) { return read_text_change(v, target.*slot); });
        if (!status) return status;
    }
    status = s::read_member<method_info_set::flags_t>(j, "flags", ctx, [&](const lumo::json& v) {
        return read_auditable(v, target.flags.emplace().auditable, true, ctx);
    });
    if (!status) return status;
    if (!j.contains("alias")) return s::missing_member<std::string>("alias", ctx);
    return s::read_member<std::string>(j, "alias", ctx,
                                       [&](const lumo::json& v) { return s::read_string_value(v, target.alias); });
}

void to_json(lumo::json& j, const list_result& v) {
    j = lumo::json::object();
    j["total_count"] = v.total_count;
    auto& methods = j["methods"] = lumo::json::array();
    for (const auto& m : v.methods) to_json(methods.emplace_back(), m);
}

void add_handler::operator()(const api::request_context&, method_info&& info, std::string& result,
                             std::error_code& ec) const {
    auto manager = manager_of(project);
    if (!manager) {
        ec = project_gone();
        return;
    }
    manager->add_method(info.alias, info.method_name, info.object_name, info.server, info.access_group,
                        info.description, info.flags, ec);
    if (!ec) result = info.alias;
}

void del_handler::operator()(const api::request_context&, std::string&& alias, api::no_result_t&,
                             std::error_code& ec) const {
    auto manager = manager_of(project);
    if (!manager) {
        ec = project_gone();
        return;
    }
    manager->delete_method(alias, ec);
}

void get_handler::operator()(const api::request_context&, std::string&& alias, method_info& result,
                             std::error_code& ec) const {
    auto manager = manager_of(project);
    if (!manager) {
        ec = project_gone();
        return;
    }
    result = get_method(manager->items(), alias, ec);
    if (!ec && result.alias.empty()) ec = make_error_code(method_errc::not_found);
}

void list_handler::operator()(const api::request_context&, filter_parameters&& parameters, list_result& result,
                              std::error_code& ec) const {
    auto manager = manager_of(project);
    if (!manager) {
        ec = project_gone();
        return;
    }
    result.methods = manager->list_methods(parameters, result.total_count);
}

void set_handler::operator()(const api::request_context&, set_parameter&& parameter, api::no_result_t&,
                             std::error_code& ec) const {
    auto manager = manager_of(project);
    if (!manager) {
        ec = project_gone();
        return;
    }
    manager->set_method(parameter.alias, parameter, ec);
}

void register_commands(command_registry& registry,
                       std::function<std::shared_ptr<Project>(api::project_services&)> lookup) {
    const auto add = [&](const char* path, auto make) {
        registry.add_project_command(
            path, [lookup, make](std::string name, const command_entry& entry, api::project_services& services) {
                return api::make_handler_node(std::move(name), make(lookup(services)), entry.flags);
            });
    };
    add("method.add", [](const std::shared_ptr<Project>& p) { return add_handler{p}; });
    add("method.del", [](const std::shared_ptr<Project>& p) { return del_handler{p}; });
    add("method.get", [](const std::shared_ptr<Project>& p) { return get_handler{p}; });
    add("method.list", [](const std::shared_ptr<Project>& p) { return list_handler{p}; });
    add("method.set", [](const std::shared_ptr<Project>& p) { return set_handler{p}; });
}

}  // namespace lumo::kivo::kivoshell3::method
