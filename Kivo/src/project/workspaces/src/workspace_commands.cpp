#include <lumo/kivo/workspaces/workspace_commands.hpp>

#include <typeinfo>

#include <lumo/utils/serialization/members.hpp>

namespace lumo::kivo {

void to_json(lumo::json& j, const workspace_info& info) { j = workspace_info_json(info); }

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3 {

namespace {

class workspace_api_category_type final : public std::error_category {
public:
    const char* name() const noexcept override { return "lumo:kivo:api:workspace"; }
    std::string message(int value) const override {
        switch (value) {
            case 0:
                return "no error";
            case 1:
                return "not found";
            case 2:
                return "not loaded";
            case 3:
                return "already loaded";
            case 4:
                return "failed to load";
            default:
                return "(unknown error)";
        }
    }
};

}  // namespace

const std::error_category& workspace_api_error_category() noexcept {
    static const workspace_api_category_type category;
    return category;
}

std::error_code make_error_code(workspace_errc e) noexcept {
    return {static_cast<int>(e), workspace_api_error_category()};
}

void register_workspace_commands(command_registry& registry, workspace_manager& manager, workspace_command_host& host) {
    const auto add = [&registry](std::string path, auto handler) {
        registry.add_server_command(std::move(path), [handler](std::string name, const command_entry& entry) {
            // A failed command still answers its result: the empty info, or {}.
            auto flags = entry.flags;
            flags.keeps_result_on_error = true;
            return api::make_handler_node(std::move(name), handler, flags);
        });
    };
    const workspace::handler_base base{&manager, &host};
    add("workspace.close", workspace::close_handler{base});
    add("workspace.discard", workspace::discard_handler{base});
    add("workspace.info", workspace::info_handler{base});
    add("workspace.new", workspace::new_handler{base});
    add("workspace.open", workspace::open_handler{base});
    add("workspace.recover", workspace::recover_handler{base});
    add("workspace.save", workspace::save_handler{base});
}

}  // namespace lumo::kivo::kivoshell3

namespace lumo::kivo::kivoshell3::workspace {

namespace s = lumo::serialization;
using lumo::iosdk::v2::guid;

namespace {

s::read_status read_guid(const lumo::json& j, guid& target) {
    const auto* text = j.get_ptr<const std::string*>();
    if (!text) return s::read_status::invalid_type(s::expected_names::string);
    const auto parsed = guid::from_string(std::string_view(*text));
    // The all-ones GUID cannot be told from a text that did not parse.
    if (parsed.is_invalid()) return s::read_status::invalid_value(s::expected_names::string);
    target = parsed;
    return {};
}

// Listed names only ever add to the set the member held (its default).
s::read_status read_components(const lumo::json& j, workspace_component_set& target, s::deserialization_context& ctx) {
    workspace_component_set listed;
    const auto status = deserialize(j, listed, ctx);
    if (!status) return status;
    target = workspace_component_set::from_bits(target.bits() | listed.bits());
    return {};
}

s::read_status read_app_name(const lumo::json& j, std::optional<std::string>& target) {
    if (j.is_null()) {
        target.reset();
        return {};
    }
    const auto* text = j.get_ptr<const std::string*>();
    if (!text) return s::read_status::invalid_type(s::expected_names::string);
    target = *text;
    return {};
}

lumo::json audit_data(const guid& g, const std::string& project_name, const std::filesystem::path& path,
                      const workspace_info& times) {
    lumo::json data = lumo::json::object();
    data["version"] = 0u;
    data["workspaceGuid"] = std::string(g.str());
    data["projectName"] = project_name;
    data["path"] = portable_path_text(path);
    data["created"] = to_ticks(times.created);
    data["accessed"] = to_ticks(times.accessed);
    return data;
}

lumo::json save_audit_data(const guid& g, const std::string& project_name, const std::filesystem::path& path,
                           const workspace_info& times, bool merge_config, bool allow_base_guid_mismatch,
                           workspace_component_set components) {
    auto data = audit_data(g, project_name, path, times);
    data["mergeConfig"] = merge_config;
    data["allowBaseGuidMismatch"] = allow_base_guid_mismatch;
    lumo::json names;
    to_json(names, components);
    data["components"] = std::move(names);
    return data;
}

// Held exclusively: a second close or save of the same workspace meanwhile answers "not found".
workspace_handle acquire_or_fail(workspace_manager& manager, const guid& g, std::error_code& error) {
    auto handle = manager.acquire(g);
    if (!handle) error = make_error_code(lumo::kivo::workspace_errc::not_found);
    return handle;
}

// What a close or a save publishes and how; the client is named on the audit trail.
template <class Parameter>
workspace_manager::save_options save_options_of(const Parameter& parameter, bool overwrite,
                                                std::optional<std::string> client_endpoint) {
    workspace_manager::save_options options;
    options.components = parameter.components;
    options.merge_config = parameter.merge_config;
    options.overwrite = overwrite;
    options.allow_base_guid_mismatch = parameter.allow_base_guid_mismatch;
    options.client_endpoint = std::move(client_endpoint);
    return options;
}

}  // namespace

s::read_status deserialize(const lumo::json& j, guid_parameter& target, s::deserialization_context&) {
    return read_guid(j, target.value);
}

s::read_status deserialize(const lumo::json& j, close_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    const auto components = [&ctx](const lumo::json& v, workspace_component_set& m) {
        return read_components(v, m, ctx);
    };
    (void)(s::read_member_into(j, "workspace_guid", target.workspace_guid, true, ctx, status, read_guid) &&
           s::read_member_into(j, "merge_config", target.merge_config, false, ctx, status, s::read_bool_value) &&
           s::read_member_into(j, "allow_base_guid_mismatch", target.allow_base_guid_mismatch, false, ctx, status,
                               s::read_bool_value) &&
           s::read_member_into(j, "components", target.components, false, ctx, status, components));
    return status;
}

s::read_status deserialize(const lumo::json& j, save_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return s::read_status::invalid_type(s::expected_names::object);
    s::read_status status;
    const auto components = [&ctx](const lumo::json& v, workspace_component_set& m) {
        return read_components(v, m, ctx);
    };
    (void)(s::read_member_into(j, "workspace_guid", target.workspace_guid, true, ctx, status, read_guid) &&
           s::read_member_into(j, "merge_config", target.merge_config, false, ctx, status, s::read_bool_value) &&
           s::read_member_into(j, "overwrite", target.overwrite, false, ctx, status, s::read_bool_value) &&
           s::read_member_into(j, "allow_base_guid_mismatch", target.allow_base_guid_mismatch, false, ctx, status,
                               s::read_bool_value) &&
           s::read_member_into(j, "app_name", target.app_name, false, ctx, status, read_app_name) &&
           s::read_member_into(j, "components", target.components, false, ctx, status, components));
    return status;
}

void info_handler::operator()(const api::request_context&, guid_parameter parameter, workspace_info& result,
                              std::error_code& error) const {
    {
        auto handle = manager->find(parameter.value);
        result = handle.info();
    }
    if (result.guid == guid{0, 0}) error = make_error_code(kivoshell3::workspace_errc::not_found);
}

void new_handler::operator()(const api::request_context& request, std::string name, workspace_info& result,
                             std::error_code& error) const {
    {
        auto handle = manager->create(name, std::filesystem::path(name),
                                      workspace_manager::new_layout | workspace_manager::load_as_project, error);
        result = handle.info();
    }
    if (error) return;
    host->audit(request, "new", audit_data(result.guid, name, result.publish_path, result));
}

void open_handler::operator()(const api::request_context& request, std::string name, workspace_info& result,
                              std::error_code& error) const {
    {
        auto handle = manager->open(name, error);
        result = handle.info();
    }
    if (error) return;
    host->audit(request, "open", audit_data(result.guid, name, result.publish_path, result));
}

void recover_handler::operator()(const api::request_context& request, guid_parameter parameter, workspace_info& result,
                                 std::error_code& error) const {
    {
        auto handle = manager->recover(parameter.value, error);
        result = handle.info();
    }
    if (error) return;
    host->audit(request, "recover", audit_data(parameter.value, result.app_name, result.publish_path, result));
}

void discard_handler::operator()(const api::request_context& request, guid_parameter parameter, api::no_result_t&,
                                 std::error_code& error) const {
    auto handle = manager->find(parameter.value);
    if (!handle) {
        error = make_error_code(lumo::kivo::workspace_errc::not_found);
        return;
    }
    const auto info = handle.info();
    manager->discard(parameter.value, error);
    if (error) return;
    host->audit(request, "discard", audit_data(parameter.value, info.app_name, info.publish_path, info));
}

void close_handler::operator()(const api::request_context& request, close_parameter parameter, api::no_result_t&,
                               std::error_code& error) const {
    auto handle = acquire_or_fail(*manager, parameter.workspace_guid, error);
    if (!handle) return;
    const auto info = handle.info();
    // A close always publishes over what is there.
    manager->close(handle, save_options_of(parameter, true, host->client_endpoint(request)), error);
    if (error) return;
    host->audit(request, "close",
                save_audit_data(parameter.workspace_guid, info.app_name, info.publish_path, info,
                                parameter.merge_config, parameter.allow_base_guid_mismatch, parameter.components));
}

void save_handler::operator()(const api::request_context& request, save_parameter parameter, api::no_result_t&,
                              std::error_code& error) const {
    const auto options = save_options_of(parameter, parameter.overwrite, host->client_endpoint(request));
    auto handle = acquire_or_fail(*manager, parameter.workspace_guid, error);
    if (!handle) return;
    const auto info = handle.info();
    if (parameter.app_name)
        manager->save(info, *parameter.app_name, options, error);
    else
        manager->save(handle, options, error);
    if (error) return;
    const auto project_name = parameter.app_name ? *parameter.app_name : info.app_name;
    const auto path = parameter.app_name ? std::filesystem::path(*parameter.app_name) : info.publish_path;
    host->audit(request, "save",
                save_audit_data(parameter.workspace_guid, project_name, path, info, parameter.merge_config,
                                parameter.allow_base_guid_mismatch, parameter.components));
}

}  // namespace lumo::kivo::kivoshell3::workspace
