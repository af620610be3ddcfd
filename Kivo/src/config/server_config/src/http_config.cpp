#include <lumo/kivo/server_config/http_config.hpp>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

#include <lumo/utils/fs/platform.hpp>

namespace lumo::kivo {

namespace {

// A name or value holding CR, LF or NUL would end the header it is sent in and start another one.
bool breaks_header(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses the first additional header that could not be sent as one header line, and drops it so that
// the record never holds it.
lumo::serialization::read_status check_additional_headers(http_config& target,
                                                          lumo::serialization::deserialization_context& ctx) {
    auto& headers = target.additional_headers;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (!breaks_header(it->first) && !breaks_header(it->second)) continue;
        const auto reason = lumo::serialization::error_reason::invalid_value;
        ctx.push_member_error(reason, it->first, typeid(std::string), {}, "string", nullptr);
        ctx.push_member_error(reason, "additional_headers", typeid(headers), {}, "object", nullptr);
        headers.erase(it);
        return {reason, config::expected::object};
    }
    return {};
}

}  // namespace

lumo::serialization::read_status read_http_config(const lumo::json& value, http_config& target,
                                                  lumo::serialization::deserialization_context& ctx) {
    const auto status = config::value_io<http_config>::read(value, target, ctx);
    if (!status) return status;
    return check_additional_headers(target, ctx);
}

void read_http_config_document(const lumo::json& document, http_config& target) {
    read_config_body(document, target);
    lumo::serialization::deserialization_context ctx;
    if (const auto status = check_additional_headers(target, ctx); !status) {
        ctx.push_result_error(status, typeid(http_config), document.type_name(), nullptr);
        throw lumo::serialization::exception_with_context(std::move(ctx));
    }
}

lumo::json write_http_config(const http_config& config) {
    lumo::json document;
    config::write_value(document, config);
    return document;
}

void load_http_config_file(const std::filesystem::path& file, http_config& target) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::system_category(), "open " + file.string());
    read_http_config_document(lumo::json::parse(stream), target);
}

void save_http_config(const http_config& config, const std::filesystem::path& target) {
    lumo::utils::write_file_atomically(target, write_http_config(config).dump(4), 0644);
}

}  // namespace lumo::kivo
