#include <lumo/kivo/project_files/project_config.hpp>

#include <string_view>
#include <tuple>

namespace lumo::kivo {

namespace {

using config::deserialization_context;
using config::error_reason;
using config::read_status;
using http_t = project_config_v0::http_t;
using cors_t = http_t::cors_t;
using string_list = std::vector<std::string>;

// Texts that end up in a response header must not be able to end it.
bool breaks_header(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr read_status refused{error_reason::invalid_value, {}};

// Members in table order like the generic record reader, with `check` run on each member once it is read.
template <class T, class Check>
read_status read_then_check(const lumo::json& j, T& target, deserialization_context& ctx, Check check) {
    if (!j.is_object()) return read_status::invalid_type(config::expected::object);
    read_status status;
    std::apply(
        [&](const auto&... entries) {
            (void)(((status = lumo::serialization::read_field<config::key_lookup::snake_then_camel>(
                         j, target, entries, ctx, config::read_by_value_io))
                        .ok() &&
                    (status = check(entries.name, target, ctx)).ok()) &&
                   ...);
        },
        config::member_table_of<T>.fields);
    if (!status) return {status.reason, config::expected::object};
    return {};
}

template <class T>
void write_members(lumo::json& j, const T& value) {
    j = lumo::json::object();
    std::apply(
        [&](const auto&... entries) {
            (config::write_value(j[std::string(entries.alt_name)], value.*(entries.member)), ...);
        },
        config::member_table_of<T>.fields);
}

// Pushes the frames of the first element that would break a header; `member` names the list.
read_status check_list(const string_list& list, std::string_view member, deserialization_context& ctx) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!breaks_header(list[i])) continue;
        ctx.push_index_error(refused.reason, i, typeid(std::string), {}, "string", nullptr);
        ctx.push_member_error(refused.reason, std::string(member), typeid(string_list), {}, "array", nullptr);
        return refused;
    }
    return {};
}

read_status check_cors(std::string_view member, const cors_t& cors, deserialization_context& ctx) {
    if (member == "origins") return check_list(cors.origins, member, ctx);
    if (member == "allow_headers") return check_list(cors.allow_headers, member, ctx);
    return {};
}

read_status check_http(std::string_view member, const http_t& http, deserialization_context& ctx) {
    using csp_map = decltype(http.content_security_policy);
    using header_map = decltype(http.additional_headers);
    if (member == "content_security_policy") {
        for (const auto& [directive, sources] : http.content_security_policy) {
            read_status status;
            if (breaks_header(directive)) {
                ctx.push_member_error(refused.reason, directive, typeid(string_list), {}, "array", nullptr);
                status = refused;
            } else {
                for (std::size_t i = 0; i < sources.size() && status.ok(); ++i) {
                    if (!breaks_header(sources[i])) continue;
                    ctx.push_index_error(refused.reason, i, typeid(std::string), {}, "string", nullptr);
                    ctx.push_member_error(refused.reason, directive, typeid(string_list), {}, "array", nullptr);
                    status = refused;
                }
            }
            if (!status) {
                ctx.push_member_error(refused.reason, std::string(member), typeid(csp_map), {}, "object", nullptr);
                return status;
            }
        }
    } else if (member == "additional_headers") {
        for (const auto& [name, value] : http.additional_headers) {
            if (!breaks_header(name) && !breaks_header(value)) continue;
            ctx.push_member_error(refused.reason, name, typeid(std::string), {}, "string", nullptr);
            ctx.push_member_error(refused.reason, std::string(member), typeid(header_map), {}, "object", nullptr);
            return refused;
        }
    } else if (member == "spoof_server_tokens") {
        if (http.spoof_server_tokens && breaks_header(*http.spoof_server_tokens)) {
            ctx.push_member_error(refused.reason, std::string(member), typeid(std::optional<std::string>), {}, "string",
                                  nullptr);
            return refused;
        }
    }
    return {};
}

}  // namespace

namespace config {

read_status value_io<project_config_v0::defaults_t>::read(const lumo::json& j, defaults_t& target,
                                                          deserialization_context& ctx) {
    return read_then_check(j, target, ctx,
                           [](std::string_view, const defaults_t&, deserialization_context&) { return read_status{}; });
}

void value_io<project_config_v0::defaults_t>::write(lumo::json& j, const defaults_t& value) {
    write_members(j, value);
    auto& rights = j["itemAccessRights"];
    for (const auto& [group, bits] : defaults_t{}.item_access_rights)
        if (value.item_access_rights.get(group).empty()) rights[group] = lumo::json::array();
}

read_status value_io<cors_t>::read(const lumo::json& j, cors_t& target, deserialization_context& ctx) {
    return read_then_check(j, target, ctx, check_cors);
}

void value_io<cors_t>::write(lumo::json& j, const cors_t& value) { write_members(j, value); }

read_status value_io<http_t>::read(const lumo::json& j, http_t& target, deserialization_context& ctx) {
    return read_then_check(j, target, ctx, check_http);
}

void value_io<http_t>::write(lumo::json& j, const http_t& value) { write_members(j, value); }

}  // namespace config

data_store_config make_data_store_settings(const system_config::data_store_system_config& settings) {
    data_store_config result{};
    result.mode = {};
    result.sync_mode = settings.sync_mode;
    auto& flags = result.audit_flags;
    flags.auth_realm_status = flags.custom = flags.io_status = flags.project_load = flags.recipe =
        flags.user_authentication = flags.user_management = flags.user_modify_self = flags.session_management =
            flags.certificate_management = true;
    result.storage_size_limit = settings.storage_size_limit;
    result.storage_time_limit.reset();
    if (settings.storage_time_limit) result.storage_time_limit.emplace(settings.storage_time_limit->count());
    result.fda_limits.reset();
    result.slots = {"backup"};
    result.cyclic_cleanup_percentage = settings.cyclic_cleanup_percentage;
    result.custom_types.clear();
    return result;
}

project_config upgrade_project_config(const project_config_v0& old) {
    project_config upgraded;
    upgraded.defaults = old.defaults;
    upgraded.http = old.http;
    upgraded.local_addresses = old.local_addresses;
    upgraded.data_store.storage_time_limit = old.historic_alarms_retention_time;
    return upgraded;
}

project_config versioned_config_storage<project_config_tag, 1>::from_json(const lumo::json& document) {
    switch (read_config_version(document)) {
        case 1: {
            project_config record;
            read_config_body(document, record);
            return record;
        }
        case 0: {
            project_config_v0 old;
            read_config_body(document, old);
            return upgrade_project_config(old);
        }
        default:
            throw_invalid_config_version();
    }
}

void versioned_config_storage<project_config_tag, 1>::to_json(const type& record, lumo::json& document) {
    write_config_document(document, record, 1);
}

}  // namespace lumo::kivo
