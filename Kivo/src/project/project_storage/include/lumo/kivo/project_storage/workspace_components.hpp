#pragma once

// The parts of a project folder that a reset or a workspace operation acts on, by name. A set of them is a bit
// mask; its JSON form is an array of names. Three names stand for several bits: they are read, never written.

#include <bit>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include <lumo/iosdk/v2/utility.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

enum class workspace_components : std::uint32_t {
    assets = 1,
    config = 2,
    factory_config = 4,
    private_data = 8,
    data_auth_realms = 16,
    data_io_extensions = 32,
    data_certificates = 64,
    data_recorders = 128,
    data_recipes = 256,
    data_other = 512,
    data = 1008,
    everything_safe = 1015,
    everything = 1023,
};

constexpr auto serialization_names(lumo::serialization::type_tag<workspace_components>) {
    namespace s = lumo::serialization;
    using w = workspace_components;
    return s::enum_names(
        s::value_name(w::assets, "assets"), s::value_name(w::config, "config"),
        s::value_name(w::factory_config, "factory_config"), s::value_name(w::private_data, "private_data"),
        s::value_name(w::data_auth_realms, "data_auth_realms"),
        s::value_name(w::data_io_extensions, "data_io_extensions"),
        s::value_name(w::data_certificates, "data_certificates"), s::value_name(w::data_recorders, "data_recorders"),
        s::value_name(w::data_recipes, "data_recipes"), s::value_name(w::data_other, "data_other"),
        s::value_name(w::data, "data"), s::value_name(w::everything_safe, "everything_safe"),
        s::value_name(w::everything, "everything"));
}

using workspace_component_set = lumo::iosdk::v2::utility::enum_bitset<workspace_components>;

// An array of names (exact, case-sensitive), repeats allowed; the set is the union of their bits.
inline lumo::serialization::read_status deserialize(const lumo::json& j, workspace_component_set& target,
                                                    lumo::serialization::deserialization_context& ctx) {
    std::vector<workspace_components> names;
    const auto status = lumo::serialization::read_array(
        j, names, ctx,
        [](const lumo::json& e, workspace_components& v, lumo::serialization::deserialization_context& c) {
            using lumo::serialization::deserialize;
            return deserialize(e, v, c);
        },
        lumo::serialization::element_exceptions::framed);
    if (!status) return status;
    workspace_component_set set;
    for (auto name : names) set.add(name);
    target = set;
    return {};
}

// The name of every set bit, lowest first, by its single-component name. A bit without a name throws
// lumo::serialization::serialization_error.
inline void to_json(lumo::json& j, const workspace_component_set& set) {
    j = lumo::json::array();
    for (std::uint32_t bits = set.bits(); bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<workspace_components>(bits & (~bits + 1));
        const auto* row = lumo::serialization::find_enum_row<workspace_components>(bit);
        if (!row || std::popcount(static_cast<std::uint32_t>(bit)) != 1)
            throw lumo::serialization::serialization_error(typeid(workspace_components));
        j.push_back(std::string(row->name));
    }
}

}  // namespace lumo::kivo
