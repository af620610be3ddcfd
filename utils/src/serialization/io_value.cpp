#include <lumo/utils/serialization/io_value.hpp>

#include <exception>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

namespace lumo::serialization {

namespace v2 = iosdk::v2;

namespace {

read_status read_object(const json& j, v2::io_value& target, deserialization_context& ctx) {
    v2::io_object object;
    for (const auto& [key, member] : j.get_ref<const json::object_t&>()) {
        v2::io_value value;
        read_status status;
        try {
            status = deserialize(member, value, ctx);
        } catch (...) {
            ctx.push_member_error(error_reason::exception, key, typeid(v2::io_value), {}, member.type_name(),
                                  std::current_exception());
            return {error_reason::exception, {}};
        }
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(v2::io_value), {}, member.type_name(), nullptr);
            return status;
        }
        // Only the object's own rules could refuse a member, and a fresh object has none.
        v2::io_error ignored;
        object.set(v2::utility::string_view(key.data(), key.size()), std::move(value), ignored);
    }
    target = v2::io_value(std::move(object));
    return {};
}

read_status read_array(const json& j, v2::io_value& target, deserialization_context& ctx) {
    const auto& elements = j.get_ref<const json::array_t&>();
    v2::utility::array<v2::io_value> array(elements.size());  // one block at the final size
    for (std::size_t i = 0; i < elements.size(); ++i) {
        read_status status;
        try {
            status = deserialize(elements[i], array[i], ctx);
        } catch (...) {
            ctx.push_index_error(error_reason::exception, i, typeid(v2::io_value), {}, {}, std::current_exception());
            return {error_reason::exception, {}};
        }
        if (!status) {
            ctx.push_index_error(status.reason, i, typeid(v2::io_value), status.expected, {}, nullptr);
            return status;
        }
    }
    target = v2::io_value(std::move(array));
    return {};
}

}  // namespace

read_status deserialize(const json& j, v2::io_value& target, deserialization_context& ctx) {
    switch (j.type()) {
        case json::value_t::null:
            target = v2::io_value();
            return {};
        case json::value_t::boolean:
            target = v2::io_value(j.get_ref<const json::boolean_t&>());
            return {};
        case json::value_t::number_integer:
            target = v2::io_value(static_cast<long long>(j.get_ref<const json::number_integer_t&>()));
            return {};
        case json::value_t::number_unsigned:
            target = v2::io_value(static_cast<unsigned long long>(j.get_ref<const json::number_unsigned_t&>()));
            return {};
        case json::value_t::number_float:
            target = v2::io_value(static_cast<double>(j.get_ref<const json::number_float_t&>()));
            return {};
        case json::value_t::string: {
            const auto& s = j.get_ref<const json::string_t&>();
            target = v2::io_value(s.data(), static_cast<std::uint64_t>(s.size()));
            return {};
        }
        case json::value_t::object:
            return read_object(j, target, ctx);
        case json::value_t::array:
            return read_array(j, target, ctx);
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return read_status::invalid_type({});
}

}  // namespace lumo::serialization

namespace lumo::iosdk::v2 {

namespace {

template <class T>
void write_scalar(lumo::json& j, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        j = value;
    } else if constexpr (std::is_same_v<T, io_long>) {
        j = static_cast<lumo::json::number_integer_t>(static_cast<std::int32_t>(value));
    } else if constexpr (std::is_same_v<T, io_ulong>) {
        j = static_cast<lumo::json::number_unsigned_t>(static_cast<std::uint32_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        j = static_cast<double>(value);
    } else if constexpr (std::is_same_v<T, char> || std::is_signed_v<T>) {
        j = static_cast<lumo::json::number_integer_t>(value);  // char is a signed number here
    } else {
        j = static_cast<lumo::json::number_unsigned_t>(value);
    }
}

}  // namespace

void to_json(lumo::json& j, const io_object& object) {
    j = lumo::json::object();
    auto& members = j.get_ref<lumo::json::object_t&>();
    for (auto it = object.begin(), end = object.end(); it != end; ++it) {
        const auto entry = *it;  // the key copy is released by its own destructor
        to_json(members[std::string(entry.first.c_str(), entry.first.size())], entry.second);
    }
}

void to_json(lumo::json& j, const io_value& value) {
    value.visit([&j](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            j = nullptr;
        } else if constexpr (std::is_same_v<T, utility::string>) {
            j = lumo::json::string_t(alternative.c_str(), alternative.size());
        } else if constexpr (std::is_same_v<T, io_object>) {
            to_json(j, alternative);
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, io_long> || std::is_same_v<T, io_ulong>) {
            write_scalar(j, alternative);
        } else {
            // Arrays of every kind.
            j = lumo::json::array();
            auto& out = j.get_ref<lumo::json::array_t&>();
            out.reserve(alternative.size());
            for (const auto& element : alternative) {
                lumo::json item;
                using E = std::decay_t<decltype(element)>;
                if constexpr (std::is_same_v<E, utility::string>)
                    item = lumo::json::string_t(element.c_str(), element.size());
                else if constexpr (std::is_same_v<E, io_object> || std::is_same_v<E, io_value>)
                    to_json(item, element);
                else
                    write_scalar(item, element);
                out.push_back(std::move(item));
            }
        }
    });
}

}  // namespace lumo::iosdk::v2
