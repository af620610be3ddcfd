#pragma once

// Writers: `to_json(json&, value)`, one overload per type; each replaces the JSON value it is given.
//
// A record becomes an object with every member of its table, under the key form of its key style; an
// empty optional member is written as null, never left out. Enums are written by name (numbers for
// `numeric_enum`); an enum value without a name throws `serialization_error`.
//
// Own types can bring their own writer: declare `to_json(lumo::json&, const T&)` in the type's namespace.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <lumo/utils/crypto/guid.hpp>
#include <lumo/utils/serialization/describe.hpp>
#include <lumo/utils/serialization/json.hpp>
#include <lumo/utils/serialization/reader.hpp>

namespace lumo::serialization {

// --- declarations first, so that every generic writer below sees every overload ----------------------

void to_json(json& j, const std::string& value);
void to_json(json& j, std::string_view value);
void to_json(json& j, const char* value);
void to_json(json& j, bool value);
void to_json(json& j, double value);
void to_json(json& j, float value);
void to_json(json& j, std::nullptr_t);
void to_json(json& j, std::monostate);
void to_json(json& j, const std::filesystem::path& value);
void to_json(json& j, const lumo::guid& value);
void to_json(json& j, const json& value);

template <json_integer I>
void to_json(json& j, I value);
template <class T>
void to_json(json& j, const std::optional<T>& value);
template <class T, class A>
void to_json(json& j, const std::vector<T, A>& value);
template <class V, class C, class A>
void to_json(json& j, const std::map<std::string, V, C, A>& value);
template <class V, class H, class E, class A>
void to_json(json& j, const std::unordered_map<std::string, V, H, E, A>& value);
template <class... T>
void to_json(json& j, const std::variant<T...>& value);
template <described_record T>
void to_json(json& j, const T& value);
template <described_enum E>
void to_json(json& j, E value);
template <class E>
void to_json(json& j, numeric_enum<E> value);

// --- definitions ------------------------------------------------------------------------------------

template <json_integer I>
void to_json(json& j, I value) {
    if constexpr (std::is_signed_v<I>)
        j = static_cast<json::number_integer_t>(value);
    else
        j = static_cast<json::number_unsigned_t>(value);
}

template <class T>
void to_json(json& j, const std::optional<T>& value) {
    if (value)
        to_json(j, *value);
    else
        j = nullptr;
}

template <class T, class A>
void to_json(json& j, const std::vector<T, A>& value) {
    j = json::array();
    auto& array = j.get_ref<json::array_t&>();
    array.reserve(value.size());
    for (const auto& element : value) {
        json item;
        to_json(item, static_cast<const T&>(element));
        array.push_back(std::move(item));
    }
}

namespace detail {

template <class Map>
void write_string_map(json& j, const Map& value) {
    j = json::object();
    for (const auto& [key, element] : value) to_json(j[key], element);
}

}  // namespace detail

template <class V, class C, class A>
void to_json(json& j, const std::map<std::string, V, C, A>& value) {
    detail::write_string_map(j, value);
}

template <class V, class H, class E, class A>
void to_json(json& j, const std::unordered_map<std::string, V, H, E, A>& value) {
    detail::write_string_map(j, value);
}

template <class... T>
void to_json(json& j, const std::variant<T...>& value) {
    std::visit([&j](const auto& alternative) { to_json(j, alternative); }, value);
}

template <described_record T>
void to_json(json& j, const T& value) {
    constexpr auto& description = record_description_of<T>;
    j = json::object();
    std::apply(
        [&](const auto&... fields) {
            (to_json(j[std::string(fields.key(description.style))], value.*(fields.member)), ...);
        },
        description.fields);
}

template <described_enum E>
void to_json(json& j, E value) {
    j = std::string(enum_to_string(value));
}

template <class E>
void to_json(json& j, numeric_enum<E> value) {
    to_json(j, static_cast<std::underlying_type_t<E>>(value.value));
}

// The value as a new JSON document.
template <class T>
json serialize(const T& value) {
    json j;
    to_json(j, value);
    return j;
}

}  // namespace lumo::serialization
