#include <exception>
#include <typeinfo>

#include <lumo/kivo/server_config/auth_realm_config.hpp>
#include <lumo/kivo/server_config/system_config_v0.hpp>

namespace lumo::kivo {

namespace config {

std::optional<spdlog::level::level_enum> log_level_from_text(std::string_view text) noexcept {
    for (const auto& row : log_level_names)
        if (row.text == text) return row.level;
    return std::nullopt;
}

read_status value_io<spdlog::level::level_enum>::read(const lumo::json& j, spdlog::level::level_enum& target,
                                                      deserialization_context&) {
    const auto* text = j.get_ptr<const lumo::json::string_t*>();
    if (!text) return read_status::invalid_type(expected::string);
    const auto level = log_level_from_text(*text);
    if (!level) return read_status::invalid_value();
    target = *level;
    return {};
}

void value_io<spdlog::level::level_enum>::write(lumo::json& j, spdlog::level::level_enum value) {
    for (const auto& row : log_level_names) {
        if (row.level == value) {
            j = std::string(row.text);
            return;
        }
    }
    throw lumo::serialization::serialization_error(typeid(spdlog::level::level_enum));
}

read_status value_io<option_map>::read(const lumo::json& j, option_map& target, deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type({});
    target.values.clear();
    for (const auto& [key, value] : j.get_ref<const lumo::json::object_t&>()) {
        try {
            target.values.insert_or_assign(key, value);
        } catch (...) {
            ctx.push_member_error(error_reason::exception, key, typeid(lumo::json), {}, value.type_name(),
                                  std::current_exception());
            return {error_reason::exception, {}};
        }
    }
    return {};
}

void value_io<option_map>::write(lumo::json& j, const option_map& value) {
    j = lumo::json::object();
    for (const auto& [key, option] : value.values) j[key] = option;
}

}  // namespace config

authentication_realm_config default_authentication_realm() {
    authentication_realm_config realm;
    realm.name = "internal";
    realm.display_name = "Internal User Database";
    realm.library_path = "user_db_realm";
    realm.configuration.values.emplace("password.min_length", lumo::json(std::int64_t{8}));
    realm.configuration.values.emplace("password.num_digit", lumo::json(std::int64_t{1}));
    realm.enabled = true;
    realm.description = "Authentication realm using an internal SQLite database.";
    realm.priority = 0;
    realm.can_create_initial_user = true;
    return realm;
}

}  // namespace lumo::kivo
