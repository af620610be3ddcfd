#include <lumo/kivo/project_files/item_config.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
using lumo::serialization::read_status;

read_status deserialize(const lumo::json& j, attribute_map& target, lumo::serialization::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type({});
    target.clear();
    for (const auto& [key, value] : j.get_ref<const lumo::json::object_t&>()) {
        v2::io_value attribute;
        const auto status = config::read_value(value, attribute, ctx);
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(v2::io_value), status.expected, value.type_name(),
                                  nullptr);
            return status;
        }
        target.insert_or_assign(key, std::move(attribute));
    }
    return {};
}

void to_json(lumo::json& j, const attribute_map& value) {
    j = lumo::json::object();
    for (const auto& [key, attribute] : value) config::write_value(j[key], attribute);
}

namespace {

int compare_parts(const v2::plc_identifier::part& a, const v2::plc_identifier::part& b) noexcept {
    if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
    if (a.is_text()) {
        // Bytes compare unsigned, like the aliases.
        return a.text_value().view().compare(b.text_value().view());
    }
    if (a.is_number()) {
        if (a.number_value() == b.number_value()) return 0;
        return a.number_value() < b.number_value() ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool item_config::simulation_comparator::operator()(const simulation_t& a, const simulation_t& b) const noexcept {
    if (const int ns = compare_parts(a.plc_identifier.ns(), b.plc_identifier.ns()); ns != 0) return ns < 0;
    return compare_parts(a.plc_identifier.node(), b.plc_identifier.node()) < 0;
}

item_config item_config::from_json(const lumo::json& j) { return read_config_document<item_config>(j, 0); }

lumo::json item_config::to_json(const item_config& value) { return write_config_document(value, 0); }

}  // namespace lumo::kivo
