#pragma once

// Hand-written object readers: one member at a time by its key exactly as written, each failure with the
// member's frame. For forms whose keys, defaults or order the describe-based readers cannot express.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::serialization {

// The frame of a required member `key` of type `T` that is absent.
template <class T>
read_status missing_member(std::string_view key, deserialization_context& ctx) {
    ctx.push_member_error(error_reason::missing_struct_member, std::string(key), typeid(T), {}, {}, nullptr);
    return {error_reason::missing_struct_member, expected_names::object};
}

// Runs `read(value)` on the member `key` when present (absent: nothing happens). A failing or throwing read gets
// the member's frame; the result is then the object's failure.
template <class T, class Read>
read_status read_member(const json& object, std::string_view key, deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    read_status status;
    try {
        status = read(*it);
    } catch (...) {
        ctx.push_member_error(error_reason::exception, std::string(key), typeid(T), {}, it->type_name(),
                              std::current_exception());
        return {error_reason::exception, expected_names::object};
    }
    if (!status) {
        ctx.push_member_error(status.reason, std::string(key), typeid(T), status.expected, it->type_name(), nullptr);
        return {status.reason, expected_names::object};
    }
    return {};
}

// The same, with an absent member failing as missing when `required`.
template <class T, class Read>
read_status read_member(const json& object, std::string_view key, bool required, deserialization_context& ctx,
                        Read&& read) {
    if (required && !object.contains(key)) return missing_member<T>(key, ctx);
    return read_member<T>(object, key, ctx, std::forward<Read>(read));
}

// An optional member read by `read(value, T&)`: absent or null leaves it empty; a failure gets the member's frame.
template <class T, class Read>
read_status read_optional_member(const json& object, std::string_view key, std::optional<T>& target,
                                 deserialization_context& ctx, Read&& read) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        target.reset();
        return {};
    }
    return read_member<std::optional<T>>(object, key, ctx, [&](const json& v) {
        T value{};
        const auto status = read(v, value);
        if (status) target = std::move(value);
        return status;
    });
}

// A JSON string or boolean as it is; any other type is the member's type error.
inline read_status read_string_value(const json& j, std::string& target) {
    if (!j.is_string()) return read_status::invalid_type(expected_names::string);
    target = j.get<std::string>();
    return {};
}
inline read_status read_bool_value(const json& j, bool& target) {
    if (!j.is_boolean()) return read_status::invalid_type(expected_names::boolean);
    target = j.get<bool>();
    return {};
}

// `read(value, target)` on the member `key`, for chains of `&&`: false ends the chain with `status` set. An absent
// member fails only when `required`; otherwise `target` keeps its value.
template <class Member, class Read>
bool read_member_into(const json& object, std::string_view key, Member& target, bool required,
                      deserialization_context& ctx, read_status& status, Read&& read) {
    if (required && !object.contains(key)) {
        status = missing_member<Member>(key, ctx);
        return false;
    }
    status = read_member<Member>(object, key, ctx, [&](const json& value) { return read(value, target); });
    return static_cast<bool>(status);
}

}  // namespace lumo::serialization
