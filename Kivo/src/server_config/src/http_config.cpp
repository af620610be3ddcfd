#include <lumo/kivo/server_config/http_config.hpp>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "atomic_file.hpp"

namespace lumo::kivo {

lumo::serialization::read_status read_http_config(const lumo::json& value, http_config& target,
                                                  lumo::serialization::deserialization_context& ctx) {
    return config::value_io<http_config>::read(value, target, ctx);
}

void read_http_config_document(const lumo::json& document, http_config& target) {
    read_config_body(document, target);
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
    detail::write_file_atomically(target, write_http_config(config).dump(4), 0644);
}

} // namespace lumo::kivo
