#include <lumo/kivo/config_record/versioned_config.hpp>

#include <stdexcept>

namespace lumo::kivo {

namespace config {

void write_path(lumo::json& j, const std::filesystem::path& value) {
    std::string text = value.string();
    for (char& c : text)
        if (c == '\\') c = '/';
    j = std::move(text);
}

read_status value_io<std::filesystem::path>::read(const lumo::json& j, std::filesystem::path& target,
                                                  deserialization_context&) {
    const auto* text = j.get_ptr<const lumo::json::string_t*>();
    if (!text) return read_status::invalid_type(expected::string);
    target = std::filesystem::path(*text);
    return {};
}

}  // namespace config

std::uint64_t read_config_version(const lumo::json& document) {
    config_file_header header;
    read_config_body(document, header);
    return header.version;
}

std::string error_path(const lumo::serialization::deserialization_context& ctx) {
    std::string path;
    for (const auto& frame : ctx) {
        const auto* error = std::get_if<lumo::serialization::error_frame>(&frame);
        if (!error) break;
        if (error->is_member()) {
            if (!path.empty()) path += '.';
            path += error->member();
        } else if (error->is_index()) {
            path += '[';
            path += std::to_string(error->index());
            path += ']';
        }
    }
    return path;
}

const lumo::serialization::error_frame* innermost_frame(const lumo::serialization::deserialization_context& ctx) {
    const lumo::serialization::error_frame* last = nullptr;
    for (const auto& frame : ctx) {
        const auto* error = std::get_if<lumo::serialization::error_frame>(&frame);
        if (!error) break;
        last = error;
    }
    return last;
}

void throw_invalid_config_version() { throw std::runtime_error("Invalid configuration version"); }

}  // namespace lumo::kivo
