// JSON forms of the item area: the flat item record, its simulation settings and the change record. Members
// are looked up by their snake_case keys only; the first member that fails ends the read with its frame.

#include <lumo/kivo/item_commands/item_commands.hpp>

#include <fmt/format.h>

#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/utils/serialization/io_value.hpp>
#include <lumo/utils/serialization/members.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::kivo::kivoshell3::item {

namespace s = lumo::serialization;
namespace sdk = iosdk::v2;
using s::read_status;

namespace {

using update_type = item_t::update_function_t::type_t;

read_status read_column(const lumo::json& j, column& target) {
    switch (j.type()) {
        case lumo::json::value_t::null:
            target = undefined_value{};
            return {};
        case lumo::json::value_t::string:
            target = j.get<std::string>();
            return {};
        case lumo::json::value_t::boolean:
            target = j.get<bool>();
            return {};
        case lumo::json::value_t::number_unsigned:
            target = j.get<std::uint64_t>();
            return {};
        case lumo::json::value_t::number_integer: {
            const auto v = j.get<std::int64_t>();
            if (v < 0)
                target = v;
            else
                target = static_cast<std::uint64_t>(v);
            return {};
        }
        case lumo::json::value_t::number_float:
            target = j.get<double>();
            return {};
        default:
            return read_status::invalid_type({});
    }
}

read_status read_update_function(const lumo::json& j, std::optional<update_type>& target) {
    if (j.is_null()) {
        target.reset();
        return {};
    }
    if (!j.is_string()) return read_status::invalid_type(s::expected_names::string);
    const auto* row = s::find_enum_row<update_type>(j.get_ref<const std::string&>());
    if (!row) return read_status::invalid_value(s::expected_names::string);
    target = row->value;
    return {};
}

read_status read_interval(const lumo::json& j, std::chrono::milliseconds& target) {
    if (j.is_number_integer()) {
        target = std::chrono::milliseconds(j.get<std::int64_t>());
        return {};
    }
    if (j.is_number_unsigned()) {
        target = std::chrono::milliseconds(static_cast<std::int64_t>(j.get<std::uint64_t>()));
        return {};
    }
    return read_status::invalid_type(s::expected_names::integer);
}

read_status read_argument(const lumo::json& j, simulation_t::parameter_value& target) {
    switch (j.type()) {
        case lumo::json::value_t::boolean:
            target = j.get<bool>();
            return {};
        case lumo::json::value_t::number_integer:
            target = j.get<std::int64_t>();
            return {};
        case lumo::json::value_t::number_unsigned: {
            // A signed reading is tried before an unsigned one.
            const auto v = j.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                target = static_cast<std::int64_t>(v);
            else
                target = v;
            return {};
        }
        case lumo::json::value_t::number_float:
            target = j.get<double>();
            return {};
        case lumo::json::value_t::string:
            target = j.get<std::string>();
            return {};
        default:
            return read_status::invalid_type({});
    }
}

read_status read_simulation(const lumo::json& j, simulation_properties& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    if (!j.contains("type")) return s::missing_member<sdk::io_data_type::basic_types>("type", ctx);
    auto status = s::read_member<sdk::io_data_type::basic_types>(j, "type", ctx, [&](const lumo::json& v) {
        return config::value_io<sdk::io_data_type::basic_types>::read(v, target.type, ctx);
    });
    if (!status) return status;
    if (!j.contains("function")) return s::missing_member<simulation_t::function_t>("function", ctx);
    status = s::read_member<simulation_t::function_t>(
        j, "function", ctx, [&](const lumo::json& v) { return s::deserialize(v, target.function, ctx); });
    if (!status) return status;
    if (!j.contains("param")) return s::missing_member<simulation_properties::argument_list>("param", ctx);
    status =
        s::read_member<simulation_properties::argument_list>(j, "param", ctx, [&](const lumo::json& v) -> read_status {
            if (v.is_null()) {
                target.param = std::monostate{};
                return {};
            }
            if (v.is_string()) {
                target.param = v.get<std::string>();
                return {};
            }
            if (!v.is_array()) return read_status::invalid_type(s::expected_names::array);
            simulation_properties::argument_list list;
            std::size_t index = 0;
            for (const auto& element : v) {
                simulation_t::parameter_value a;
                const auto r = read_argument(element, a);
                if (!r) {
                    ctx.push_index_error(r.reason, index, typeid(simulation_t::parameter_value), r.expected,
                                         element.type_name(), nullptr);
                    return {r.reason, s::expected_names::array};
                }
                list.push_back(std::move(a));
                ++index;
            }
            target.param = std::move(list);
            return {};
        });
    if (!status) return status;
    for (const auto& [key, slot] :
         {std::pair{"min", &simulation_properties::min}, {"max", &simulation_properties::max}}) {
        status = s::read_member<sdk::io_value>(j, key, ctx, [&, slot = slot](const lumo::json& v) -> read_status {
            if (v.is_null()) {
                (target.*slot).reset();
                return {};
            }
            sdk::io_value value;
            const auto r = s::deserialize(v, value, ctx);
            if (r) target.*slot = std::move(value);
            return r;
        });
        if (!status) return status;
    }
    status = s::read_member<sdk::io_value>(j, "value", ctx,
                                           [&](const lumo::json& v) { return s::deserialize(v, target.value, ctx); });
    if (!status) return status;
    return s::read_member<bool>(j, "persistent", ctx,
                                [&](const lumo::json& v) { return s::read_bool_value(v, target.persistent); });
}

read_status read_optional_simulation(const lumo::json& object, std::optional<simulation_properties>& target,
                                     s::deserialization_context& ctx) {
    return s::read_member<simulation_properties>(object, "simulation", ctx, [&](const lumo::json& v) -> read_status {
        if (v.is_null()) {
            target.reset();
            return {};
        }
        simulation_properties sim;
        const auto r = read_simulation(v, sim, ctx);
        if (r) target = std::move(sim);
        return r;
    });
}

read_status read_columns(const lumo::json& j, item_properties& target, s::deserialization_context& ctx) {
    // Table order: "property_path", "update_function", then the other value columns.
    auto status = s::read_member<column>(j, "property_path", ctx,
                                         [&](const lumo::json& v) { return read_column(v, target.property_path); });
    if (!status) return status;
    status = s::read_member<std::optional<update_type>>(j, "update_function", ctx, [&](const lumo::json& v) {
        return read_update_function(v, target.update_function);
    });
    if (!status) return status;
    for (const auto& c : value_columns()) {
        if (c.key == "property_path") continue;
        status = s::read_member<column>(j, c.key, ctx,
                                        [&](const lumo::json& v) { return read_column(v, target.*c.member); });
        if (!status) return status;
    }
    return {};
}

void write_column(lumo::json& j, const column& c) {
    if (!c) {
        j = nullptr;
        return;
    }
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, undefined_value>)
                j = nullptr;
            else
                j = x;
        },
        *c);
}

template <class E>
std::string_view enum_name(E value) {
    const auto* row = s::find_enum_row<E>(value);
    if (!row) throw s::serialization_error(typeid(E));
    return row->name;
}

}  // namespace

read_status deserialize(const lumo::json& j, get_result& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = read_columns(j, target, ctx);
    if (!status) return status;
    if (!j.contains("name")) return s::missing_member<sdk::plc_identifier>("name", ctx);
    status = s::read_member<sdk::plc_identifier>(j, "name", ctx, [&](const lumo::json& v) {
        return config::value_io<sdk::plc_identifier>::read(v, target.name, ctx);
    });
    if (!status) return status;
    if (!j.contains("server")) return s::missing_member<std::string>("server", ctx);
    status = s::read_member<std::string>(j, "server", ctx,
                                         [&](const lumo::json& v) { return s::read_string_value(v, target.server); });
    if (!status) return status;
    if (!j.contains("interval")) return s::missing_member<std::chrono::milliseconds>("interval", ctx);
    status = s::read_member<std::chrono::milliseconds>(
        j, "interval", ctx, [&](const lumo::json& v) { return read_interval(v, target.interval); });
    if (!status) return status;
    for (const auto& [key, slot] : {std::pair{"warn_enable", &item_info::warn_enable},
                                    {"prewarn_enable", &item_info::prewarn_enable},
                                    {"auditable", &item_info::auditable},
                                    {"discrete", &item_info::discrete}}) {
        status = s::read_member<bool>(
            j, key, ctx, [&, slot = slot](const lumo::json& v) { return s::read_bool_value(v, target.*slot); });
        if (!status) return status;
    }
    status = s::read_member<attribute_map>(
        j, "attributes", ctx, [&](const lumo::json& v) { return kivo::deserialize(v, target.attributes, ctx); });
    if (!status) return status;
    if (!j.contains("alias")) return s::missing_member<std::string>("alias", ctx);
    status = s::read_member<std::string>(j, "alias", ctx,
                                         [&](const lumo::json& v) { return s::read_string_value(v, target.alias); });
    if (!status) return status;
    return read_optional_simulation(j, target.simulation, ctx);
}

read_status deserialize(const lumo::json& j, set_parameter& target, s::deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    auto status = read_columns(j, target, ctx);
    if (!status) return status;
    // Null counts as absent for everything but the columns.
    const auto present = [&](std::string_view key) {
        const auto it = j.find(key);
        return it != j.end() && !it->is_null();
    };
    if (present("name"))
        status = s::read_member<sdk::plc_identifier>(j, "name", ctx, [&](const lumo::json& v) {
            return config::value_io<sdk::plc_identifier>::read(v, target.name.emplace(), ctx);
        });
    if (!status) return status;
    if (present("server"))
        status = s::read_member<std::string>(
            j, "server", ctx, [&](const lumo::json& v) { return s::read_string_value(v, target.server.emplace()); });
    if (!status) return status;
    if (present("interval"))
        status = s::read_member<std::chrono::milliseconds>(
            j, "interval", ctx, [&](const lumo::json& v) { return read_interval(v, target.interval.emplace()); });
    if (!status) return status;
    for (const auto& [key, slot] : {std::pair{"warn_enable", &item_change::warn_enable},
                                    {"prewarn_enable", &item_change::prewarn_enable},
                                    {"auditable", &item_change::auditable},
                                    {"discrete", &item_change::discrete}}) {
        if (!present(key)) continue;
        status = s::read_member<bool>(j, key, ctx, [&, slot = slot](const lumo::json& v) {
            return s::read_bool_value(v, (target.*slot).emplace());
        });
        if (!status) return status;
    }
    if (present("attributes"))
        status = s::read_member<attribute_map>(j, "attributes", ctx, [&](const lumo::json& v) {
            return kivo::deserialize(v, target.attributes.emplace(), ctx);
        });
    if (!status) return status;
    if (!j.contains("alias")) return s::missing_member<std::string>("alias", ctx);
    status = s::read_member<std::string>(j, "alias", ctx,
                                         [&](const lumo::json& v) { return s::read_string_value(v, target.alias); });
    if (!status) return status;
    return read_optional_simulation(j, target.simulation, ctx);
}

void to_json(lumo::json& j, const item_info& v) {
    j = lumo::json::object();
    for (const auto& c : value_columns()) write_column(j[std::string(c.key)], v.*c.member);
    j["update_function"] = v.update_function ? lumo::json(enum_name(*v.update_function)) : lumo::json(nullptr);
    config::value_io<sdk::plc_identifier>::write(j["name"], v.name);
    j["server"] = v.server;
    j["interval"] = static_cast<std::int64_t>(v.interval.count());
    j["warn_enable"] = v.warn_enable;
    j["prewarn_enable"] = v.prewarn_enable;
    j["auditable"] = v.auditable;
    j["discrete"] = v.discrete;
    kivo::to_json(j["attributes"], v.attributes);
    j["alias"] = v.alias;
}

void to_json(lumo::json& j, const get_result& v) {
    to_json(j, static_cast<const item_info&>(v));
    auto& sim = j["simulation"];
    if (!v.simulation) {
        sim = nullptr;
        return;
    }
    const auto& p = *v.simulation;
    sim = lumo::json::object();
    config::value_io<sdk::io_data_type::basic_types>::write(sim["type"], p.type);
    sim["function"] = enum_name(p.function);
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                sim["param"] = nullptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
                sim["param"] = x;
            } else {
                auto& array = sim["param"] = lumo::json::array();
                for (const auto& a : x) std::visit([&](const auto& e) { array.push_back(e); }, a);
            }
        },
        p.param);
    const auto value = [](lumo::json& out, const std::optional<sdk::io_value>& v) {
        if (v)
            sdk::to_json(out, *v);
        else
            out = nullptr;
    };
    value(sim["min"], p.min);
    value(sim["max"], p.max);
    sdk::to_json(sim["value"], p.value);
    sim["persistent"] = p.persistent;
}

void to_json(lumo::json& j, const list_result& v) {
    j = lumo::json::object();
    j["total_count"] = v.total_count;
    auto& items = j["items"] = lumo::json::array();
    for (const auto& e : v.items) {
        lumo::json entry;
        to_json(entry, e);
        items.push_back(std::move(entry));
    }
}

std::string arguments_text(const std::vector<simulation_t::parameter_value>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) text += ',';
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, bool>)
                    text += x ? "1" : "0";
                else if constexpr (std::is_same_v<T, double>)
                    text += fmt::format("{:f}", x);
                else if constexpr (std::is_same_v<T, std::string>)
                    text += x;
                else
                    text += std::to_string(x);
            },
            arguments[i]);
    }
    return text;
}

}  // namespace lumo::kivo::kivoshell3::item
