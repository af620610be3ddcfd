// I/O method calls: lookup of the definition, the source and access checks, the audit record and the call.

#include <lumo/kivo/io_server/io_server.hpp>

#include <mutex>
#include <utility>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

void io_server::call_method(std::string_view alias, const sdk::io_value& arguments, io_source::method_done done,
                            const std::shared_ptr<const method_caller>& caller, error_code& error) {
    error.clear();
    method_call call;
    find_method(alias, call, error);
    if (error.failed()) return;
    if (!call.source) {
        error = std::error_code(io_server_errc::invalid_io_source);
        return;
    }
    // Without a caller nobody's rights can be checked: refused like a user without the read right.
    const std::optional<std::string_view> role =
        call.access_group ? std::optional<std::string_view>(*call.access_group) : std::nullopt;
    if (!caller || !caller->access_rights(call.access_rights, role).has(access_right_set::access_right_type::read)) {
        error = std::error_code(io_server_errc::access_denied);
        return;
    }
    if (call.auditable) {
        lumo::json parameters;
        to_json(parameters, arguments);
        lumo::json data = lumo::json::object();
        data["methodAlias"] = call.alias;
        data["parameters"] = std::move(parameters);
        const records::caller_identity identity = caller->identity();
        records::create_log_record(records_, records::severity::info, "io", "methodCall", &identity, std::move(data));
    }
    call.invoke(arguments, std::move(done), error);
}

void io_server::find_method(std::string_view alias, method_call& call, error_code& error) {
    std::lock_guard lock(item_config_->mutex);
    for (const auto& definition : item_config_->config.methods) {
        if (definition.alias == alias) {
            resolve_method(definition, call);
            return;
        }
    }
    error = std::error_code(io_server_errc::method_not_found);
}

void io_server::resolve_method(const item_config::method_t& definition, method_call& call) {
    call.alias = definition.alias;
    call.identifier = definition.plc_identifier;
    call.object_identifier = definition.object_plc_identifier;
    call.source = find_source(definition.io_source);
    call.access_group = definition.access_group;
    call.access_rights = resolve_access_rights(definition.access_group);
    call.auditable = definition.flags.auditable;
}

void io_server::method_call::invoke(const sdk::io_value& arguments, io_source::method_done done,
                                    error_code& error) const {
    const sdk::plc_identifier object = object_identifier ? *object_identifier : sdk::plc_identifier();
    if (source->extension()->features().contains(sdk::io_features::methods_async)) {
        // The source takes the callback over and calls it once, when the plug-in completes.
        error = source->method_async(identifier, object, arguments, std::move(done));
        return;
    }
    sdk::io_value result;
    error = source->method_sync(identifier, object, arguments, result);
    if (!error.failed()) done(result, sdk::io_error());
}

}  // namespace lumo::kivo
