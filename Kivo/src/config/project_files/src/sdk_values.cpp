#include <lumo/kivo/project_files/sdk_values.hpp>

#include <algorithm>
#include <stdexcept>

namespace lumo::kivo::config {

namespace ser = lumo::serialization;

namespace v2 = iosdk::v2;

// --- identifiers ------------------------------------------------------------------------------------

namespace {

read_status read_part(const lumo::json& j, v2::plc_identifier::part& target) {
    switch (j.type()) {
        case lumo::json::value_t::null:
            target = v2::plc_identifier::part();
            return {};
        case lumo::json::value_t::string:
            target = v2::plc_identifier::part(std::string_view(j.get_ref<const lumo::json::string_t&>()));
            return {};
        case lumo::json::value_t::number_unsigned:
            target = v2::plc_identifier::part(j.get<std::uint64_t>());
            return {};
        default:
            return read_status::invalid_type({});
    }
}

void write_part(lumo::json& j, const v2::plc_identifier::part& part) {
    if (part.is_text())
        j = std::string(part.text_value().view());
    else if (part.is_number())
        j = part.number_value();
    else
        j = nullptr;
}

}  // namespace

read_status value_io<v2::plc_identifier>::read(const lumo::json& j, v2::plc_identifier& target,
                                               deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(ser::expected_names::object);
    const auto node = j.find("node");
    if (node == j.end()) {
        ctx.push_member_error(error_reason::missing_struct_member, "node", typeid(v2::plc_identifier::part), {}, {},
                              nullptr);
        return {error_reason::missing_struct_member, ser::expected_names::object};
    }
    v2::plc_identifier::part node_part;
    if (const auto status = read_part(*node, node_part); !status) {
        ctx.push_member_error(status.reason, "node", typeid(v2::plc_identifier::part), status.expected,
                              node->type_name(), nullptr);
        return {status.reason, ser::expected_names::object};
    }
    v2::plc_identifier::part ns_part = target.ns();
    if (const auto ns = j.find("namespace"); ns != j.end()) {
        if (const auto status = read_part(*ns, ns_part); !status) {
            ctx.push_member_error(status.reason, "namespace", typeid(v2::plc_identifier::part), status.expected,
                                  ns->type_name(), nullptr);
            return {status.reason, ser::expected_names::object};
        }
    }
    target = v2::plc_identifier(std::move(node_part), std::move(ns_part));
    return {};
}

void value_io<v2::plc_identifier>::write(lumo::json& j, const v2::plc_identifier& value) {
    j = lumo::json::object();
    write_part(j["node"], value.node());
    write_part(j["namespace"], value.ns());
}

// --- value types ------------------------------------------------------------------------------------

namespace {

struct basic_type_name {
    std::string_view name;
    std::uint32_t value;
};

// Every row is read; a value is written under its first row.
constexpr basic_type_name basic_type_names[] = {
    {"empty", v2::io_data_type::empty},     {"boolean", v2::io_data_type::boolean},
    {"u8", v2::io_data_type::u8},           {"u16", v2::io_data_type::u16},
    {"u32", v2::io_data_type::u32},         {"u64", v2::io_data_type::u64},
    {"i8", v2::io_data_type::i8},           {"i16", v2::io_data_type::i16},
    {"i32", v2::io_data_type::i32},         {"i64", v2::io_data_type::i64},
    {"float", v2::io_data_type::float_},    {"double", v2::io_data_type::double_},
    {"string", v2::io_data_type::string},   {"object", v2::io_data_type::object},
    {"variant", v2::io_data_type::variant}, {"undefined", v2::io_data_type::empty},
    {"int", v2::io_data_type::i32},         {"long", v2::io_data_type::i32},
    {"longlong", v2::io_data_type::i64},    {"uint", v2::io_data_type::u32},
    {"ulong", v2::io_data_type::u32},       {"ulonglong", v2::io_data_type::u64},
    {"bool", v2::io_data_type::boolean},
};

constexpr basic_type_name array_type_names[] = {
    {"scalar", v2::io_data_type::scalar},
    {"array", v2::io_data_type::array},
    {"vector", v2::io_data_type::vector},
};

template <std::size_t N>
read_status read_name(const lumo::json& j, const basic_type_name (&table)[N], std::uint32_t& target) {
    const auto* text = j.get_ptr<const lumo::json::string_t*>();
    if (!text) return read_status::invalid_type(ser::expected_names::string);
    for (const auto& row : table)
        if (row.name == *text) {
            target = row.value;
            return {};
        }
    return read_status::invalid_value();
}

template <std::size_t N, class Enum>
std::string write_name(const basic_type_name (&table)[N], std::uint32_t value) {
    for (const auto& row : table)
        if (row.value == value) return std::string(row.name);
    throw ser::serialization_error(typeid(Enum));
}

}  // namespace

read_status value_io<v2::io_data_type::basic_types>::read(const lumo::json& j, v2::io_data_type::basic_types& target,
                                                          deserialization_context&) {
    std::uint32_t value = 0;
    const auto status = read_name(j, basic_type_names, value);
    if (status) target = static_cast<v2::io_data_type::basic_types>(value);
    return status;
}

void value_io<v2::io_data_type::basic_types>::write(lumo::json& j, v2::io_data_type::basic_types value) {
    j = write_name<std::size(basic_type_names), v2::io_data_type::basic_types>(basic_type_names, value);
}

read_status value_io<v2::io_data_type>::read(const lumo::json& j, v2::io_data_type& target,
                                             deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type(ser::expected_names::object);
    v2::io_data_type read{};
    auto fail = [&](read_status status, const char* key, const std::type_info& type, const lumo::json* value) {
        ctx.push_member_error(status.reason, key, type, status.expected,
                              value ? value->type_name() : std::string_view{}, nullptr);
        return read_status{status.reason, ser::expected_names::object};
    };
    const auto type = j.find("type");
    if (type == j.end())
        return fail({error_reason::missing_struct_member, {}}, "type", typeid(v2::io_data_type::basic_types), nullptr);
    if (auto status = read_name(*type, basic_type_names, read.type); !status)
        return fail(status, "type", typeid(v2::io_data_type::basic_types), &*type);
    if (const auto it = j.find("extended_type"); it != j.end())
        if (auto status = value_io<std::uint64_t>::read(*it, read.extended_type, ctx); !status)
            return fail(status, "extended_type", typeid(std::uint64_t), &*it);
    if (const auto it = j.find("array_type"); it != j.end())
        if (auto status = read_name(*it, array_type_names, read.array_type); !status)
            return fail(status, "array_type", typeid(v2::io_data_type::array_types), &*it);
    if (const auto it = j.find("array_size"); it != j.end())
        if (auto status = value_io<std::uint64_t>::read(*it, read.array_size, ctx); !status)
            return fail(status, "array_size", typeid(std::uint64_t), &*it);
    // Only fixed-size arrays have a size.
    if (read.array_type != v2::io_data_type::array) read.array_size = 0;
    target = read;
    return {};
}

void value_io<v2::io_data_type>::write(lumo::json& j, const v2::io_data_type& value) {
    j = lumo::json::object();
    j["type"] = write_name<std::size(basic_type_names), v2::io_data_type::basic_types>(basic_type_names, value.type);
    j["extended_type"] = value.extended_type;
    j["array_type"] =
        write_name<std::size(array_type_names), v2::io_data_type::array_types>(array_type_names, value.array_type);
    j["array_size"] = value.array_size;
}

read_status read_config_store(const lumo::json& j, iosdk::v2::config::store& target, deserialization_context& ctx) {
    namespace s = lumo::serialization;
    if (!j.is_object()) return read_status::invalid_type(s::expected_names::object);
    iosdk::v2::config::store store;
    for (const auto& [key, value] : j.items()) {
        iosdk::v2::io_value v;
        const auto status = s::deserialize(value, v, ctx);
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(iosdk::v2::io_value), status.expected, value.type_name(),
                                  nullptr);
            return {status.reason, s::expected_names::object};
        }
        store.set(iosdk::v2::utility::string_view(key.data(), key.size()), std::move(v));
    }
    target = std::move(store);
    return {};
}

lumo::json io_value_json(const iosdk::v2::io_value& value) {
    lumo::json j;
    iosdk::v2::to_json(j, value);
    return j;
}

lumo::json config_store_json(const iosdk::v2::config::store& store) {
    lumo::json j = lumo::json::object();
    for (const auto& key : store.keys()) j[std::string(key.view())] = io_value_json(store.get(key));
    return j;
}

lumo::json config_template_json(const iosdk::v2::config::config_template& tpl) {
    lumo::json categories = lumo::json::array();
    for (const auto& category : tpl.categories()) {
        lumo::json options = lumo::json::array();
        for (const auto& option : category.options()) {
            lumo::json o{{"description", std::string(option.description())},
                         {"display_name", std::string(option.display_name())},
                         {"key", std::string(option.key())},
                         {"optional", option.optional()}};
            if (option.has_default_value()) o["default_value"] = io_value_json(option.default_value());
            const auto choices = option.options();
            if (choices.size() == 0) {
                o["options"] = nullptr;
            } else {
                auto& list = o["options"] = lumo::json::array();
                for (const auto& choice : choices)
                    list.push_back({{"description", std::string(choice.description.view())},
                                    {"display_value", std::string(choice.display_value.view())},
                                    {"value", io_value_json(choice.value)}});
            }
            value_io<iosdk::v2::io_data_type::basic_types>::write(o["value_type"], option.value_type());
            options.push_back(std::move(o));
        }
        categories.push_back({{"collapsed", category.collapsed()},
                              {"description", std::string(category.description())},
                              {"name", std::string(category.name())},
                              {"options", std::move(options)},
                              {"wants_connection", category.wants_connection()}});
    }
    return categories;
}

}  // namespace lumo::kivo::config
