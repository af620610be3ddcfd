#include <lumo/kivo/api/command.hpp>

#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo::api {

std::shared_ptr<client_message_receiver> project_services::message_receiver() const { return api(); }

lumo::serialization::read_status deserialize(const lumo::json& j, no_param_t&,
                                             lumo::serialization::deserialization_context&) {
    if (j.is_null() || (j.is_object() && j.empty())) return {};
    return lumo::serialization::read_status::invalid_type({});
}

void to_json(lumo::json& j, no_result_t) { j = lumo::json::object(); }

bool failed(const error_code& e) noexcept { return e.is_error(); }

lumo::json to_json(const error_code& e) {
    if (!failed(e)) return nullptr;
    lumo::json out = lumo::json::object();
    if (const auto* code = e.std_error()) {
        out["category"] = code->category().name();
        out["errc"] = code->value();
        out["message"] = code->message();
        return out;
    }
    const auto& io = e.plugin()->error;
    out["category"] = io.category().name();
    out["errc"] = io.code();
    out["message"] = std::string(io.message().view());
    lumo::json diagnostics = lumo::json::object();
    for (const auto entry : io.diagnostics()) {
        lumo::json value;
        iosdk::v2::to_json(value, entry.second);
        diagnostics[std::string(std::string_view(entry.first.data(), entry.first.size()))] = std::move(value);
    }
    out["diagnostics"] = std::move(diagnostics);
    return out;
}

namespace {

void append_json(std::string& out, const lumo::json& value) {
    // Texts of results need not be valid UTF-8 (file names, plug-in texts): invalid bytes are replaced.
    out += value.dump(-1, ' ', false, lumo::json::error_handler_t::replace);
}

}  // namespace

std::string response_frame_text(std::uint64_t id, std::string_view cmd, const command_result& result) {
    // Members in key order, as the JSON library writes objects: cmd, data, error, fragmented, id.
    std::string text;
    text.reserve(96 + cmd.size());
    text += "{\"cmd\":";
    append_json(text, lumo::json(cmd));
    text += ",\"data\":";
    if (result.value) {
        lumo::json data;
        result.value->to_json(data);
        append_json(text, data);
    } else {
        text += "null";
    }
    text += ",\"error\":";
    if (failed(result.error))
        append_json(text, to_json(result.error));
    else
        text += "null";
    text += result.kind == result_kind::fragment ? ",\"fragmented\":true,\"id\":" : ",\"fragmented\":false,\"id\":";
    text += std::to_string(id);
    text += '}';
    return text;
}

void request_context::send_response(const command_result& result) const {
    if (!client || result.kind == result_kind::none) return;
    client->get_connection().send(response_frame_text(id, cmd, result));
}

weak_request_context::weak_request_context(const request_context& context)
    : cmd(context.cmd), id(context.id), client(context.client) {
    if (context.project) project = std::weak_ptr<project_services>(context.project);
}

request_context weak_request_context::lock(std::error_code& error) const {
    request_context context;
    context.cmd = cmd;
    context.id = id;
    context.client = client.lock();
    error.clear();
    if (!context.client) error = make_error_code(generic_errc::client_gone);
    if (project) {
        context.project = project->lock();
        if (!context.project) error = make_error_code(generic_errc::project_gone);
    }
    return context;
}

void not_implemented_handler::operator()(const request_context&, lumo::json&&, no_result_t&, error_code& error) const {
    error = iosdk::v2::make_io_error(iosdk::v2::io_errc::not_implemented);
}

}  // namespace lumo::kivo::api
