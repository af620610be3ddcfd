#pragma once

// Readers: `deserialize(json, target, context)`, one overload per target type.
//
// Readers never throw for bad input: they return a status and add frames to the context. A reader only
// writes into its target what it read. Containers add the frame naming the member or index of a failing
// child, since only they know it. `read_or_throw` is the outermost call: it throws
// `exception_with_context` with the whole chain.
//
// Own types can bring their own reader: declare `deserialize(const lumo::json&, T&,
// lumo::serialization::deserialization_context&)` in the type's namespace.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <lumo/utils/crypto/guid.hpp>
#include <lumo/utils/serialization/context.hpp>
#include <lumo/utils/serialization/describe.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::serialization {

namespace detail {

template <class T>
inline constexpr bool is_char_type_v =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

}  // namespace detail

// Integers that are read and written as JSON numbers (bool and the character types are not).
template <class T>
concept json_integer = std::integral<T> && !std::is_same_v<T, bool> && !detail::is_char_type_v<T>;

// --- declarations first, so that every generic reader below sees every overload ----------------------

read_status deserialize(const json& j, std::string& target, deserialization_context& ctx);
read_status deserialize(const json& j, bool& target, deserialization_context& ctx);
read_status deserialize(const json& j, double& target, deserialization_context& ctx);
read_status deserialize(const json& j, float& target, deserialization_context& ctx);
read_status deserialize(const json& j, std::nullptr_t& target, deserialization_context& ctx);
read_status deserialize(const json& j, std::monostate& target, deserialization_context& ctx);
read_status deserialize(const json& j, std::filesystem::path& target, deserialization_context& ctx);
read_status deserialize(const json& j, lumo::guid& target, deserialization_context& ctx);
read_status deserialize(const json& j, json& target, deserialization_context& ctx);

template <json_integer I>
read_status deserialize(const json& j, I& target, deserialization_context& ctx);
template <class T>
read_status deserialize(const json& j, std::optional<T>& target, deserialization_context& ctx);
template <class T, class A>
read_status deserialize(const json& j, std::vector<T, A>& target, deserialization_context& ctx);
template <class V, class C, class A>
read_status deserialize(const json& j, std::map<std::string, V, C, A>& target, deserialization_context& ctx);
template <class V, class H, class E, class A>
read_status deserialize(const json& j, std::unordered_map<std::string, V, H, E, A>& target,
                        deserialization_context& ctx);
template <class... T>
read_status deserialize(const json& j, std::variant<T...>& target, deserialization_context& ctx);
template <described_record T>
read_status deserialize(const json& j, T& target, deserialization_context& ctx);
template <described_enum E>
read_status deserialize(const json& j, E& target, deserialization_context& ctx);
template <class E>
read_status deserialize(const json& j, numeric_enum<E>& target, deserialization_context& ctx);

// --- integers ---------------------------------------------------------------------------------------

// How integers are read. Every rule refuses a number that the target cannot hold as out of range: it is
// never wrapped or truncated.
struct integer_rule {
    bool unsigned_from_signed;  // an unsigned target takes a signed JSON integer that is not negative
    bool range_names_type;      // an out-of-range failure names the expected type
};

// The framework's readers: documents built in code hold non-negative numbers as signed ones.
inline constexpr integer_rule lenient_integers{true, true};
// Configuration files: an unsigned member takes only a number written without a sign.
inline constexpr integer_rule strict_integers{false, false};

template <json_integer I>
read_status read_integer(const json& j, I& target, integer_rule rule) {
    constexpr std::string_view expected =
        std::is_signed_v<I> ? expected_names::integer : expected_names::unsigned_integer;
    const auto out_of_range = [&] { return read_status::out_of_range(rule.range_names_type ? expected : ""); };
    if (const auto* u = j.get_ptr<const json::number_unsigned_t*>()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return out_of_range();
        target = static_cast<I>(*u);
        return {};
    }
    if (const auto* s = j.get_ptr<const json::number_integer_t*>()) {
        if constexpr (std::is_signed_v<I>) {
            if (*s < std::numeric_limits<I>::min() || *s > std::numeric_limits<I>::max()) return out_of_range();
        } else {
            if (!rule.unsigned_from_signed || *s < 0) return read_status::invalid_type(expected);
            if (static_cast<std::uint64_t>(*s) > std::numeric_limits<I>::max()) return out_of_range();
        }
        target = static_cast<I>(*s);
        return {};
    }
    return read_status::invalid_type(expected);
}

// Signed targets take signed and unsigned JSON integers, unsigned targets unsigned ones (and signed
// ones that are not negative).
template <json_integer I>
read_status deserialize(const json& j, I& target, deserialization_context&) {
    return read_integer(j, target, lenient_integers);
}

// --- optional ---------------------------------------------------------------------------------------

// Null empties the optional; any other value is read by `read_value(j, value, ctx)` into a freshly
// constructed value, never merged into the old one. A throwing value reader becomes an exception frame.
template <class T, class ReadValue>
read_status read_optional(const json& j, std::optional<T>& target, deserialization_context& ctx,
                          ReadValue&& read_value) {
    if (j.is_null()) {
        target.reset();
        return {};
    }
    read_status status;
    try {
        target.emplace();
        status = read_value(j, *target, ctx);
    } catch (...) {
        ctx.push_error(error_reason::exception, typeid(T), {}, j.type_name(), std::current_exception());
        return {error_reason::exception, {}};
    }
    if (!status) ctx.push_error(status.reason, typeid(T), status.expected, j.type_name(), nullptr);
    return status;
}

template <class T>
read_status deserialize(const json& j, std::optional<T>& target, deserialization_context& ctx) {
    return read_optional(j, target, ctx,
                         [](const json& v, T& value, deserialization_context& c) { return deserialize(v, value, c); });
}

// --- arrays and maps --------------------------------------------------------------------------------

// Where an exception escaping the reader of an element goes: up to the outermost read (the framework's
// readers), or into a frame of that element (configuration files).
enum class element_exceptions { propagate, framed };

// A present list replaces the old one whole; elements read before a failing one stay in the list. Each
// element is read with `read_value(json, element, ctx)`.
template <class T, class A, class ReadValue>
read_status read_array(const json& j, std::vector<T, A>& target, deserialization_context& ctx, ReadValue&& read_value,
                       element_exceptions exceptions) {
    if (!j.is_array()) return read_status::invalid_type(expected_names::array);
    target.clear();
    target.reserve(j.size());
    for (const auto& element : j) {
        const std::size_t index = target.size();
        read_status status;
        try {
            T value{};
            status = read_value(element, value, ctx);
            if (status) {
                target.push_back(std::move(value));
                continue;
            }
        } catch (...) {
            if (exceptions == element_exceptions::propagate) throw;
            ctx.push_index_error(error_reason::exception, index, typeid(T), {}, element.type_name(),
                                 std::current_exception());
            return {error_reason::exception, {}};
        }
        ctx.push_index_error(status.reason, index, typeid(T), status.expected, element.type_name(), nullptr);
        return status;
    }
    return {};
}

// A present object replaces the map; its members are added in key order, and the entries added before a
// failure (the failing one included) stay in the map. A failing entry is named by its key.
template <class Map, class ReadValue>
read_status read_string_map(const json& j, Map& target, deserialization_context& ctx, ReadValue&& read_value,
                            element_exceptions exceptions) {
    using value_type = typename Map::mapped_type;
    if (!j.is_object()) return read_status::invalid_type(expected_names::object);
    target.clear();
    for (const auto& [key, value] : j.get_ref<const json::object_t&>()) {
        read_status status;
        try {
            status = read_value(value, target[key], ctx);
        } catch (...) {
            if (exceptions == element_exceptions::propagate) throw;
            ctx.push_member_error(error_reason::exception, key, typeid(value_type), {}, value.type_name(),
                                  std::current_exception());
            return {error_reason::exception, {}};
        }
        if (!status) {
            ctx.push_member_error(status.reason, key, typeid(value_type), status.expected, value.type_name(), nullptr);
            return status;
        }
    }
    return {};
}

namespace detail {

inline constexpr auto read_by_deserialize = [](const json& v, auto& value, deserialization_context& c) {
    return deserialize(v, value, c);
};

}  // namespace detail

template <class T, class A>
read_status deserialize(const json& j, std::vector<T, A>& target, deserialization_context& ctx) {
    return read_array(j, target, ctx, detail::read_by_deserialize, element_exceptions::propagate);
}

template <class V, class C, class A>
read_status deserialize(const json& j, std::map<std::string, V, C, A>& target, deserialization_context& ctx) {
    return read_string_map(j, target, ctx, detail::read_by_deserialize, element_exceptions::propagate);
}

template <class V, class H, class E, class A>
read_status deserialize(const json& j, std::unordered_map<std::string, V, H, E, A>& target,
                        deserialization_context& ctx) {
    return read_string_map(j, target, ctx, detail::read_by_deserialize, element_exceptions::propagate);
}

// --- variants ---------------------------------------------------------------------------------------

// Alternatives are tried in declaration order, each with `read_value`; the first that reads wins. When
// all fail, the context gets one frame holding the chain of every alternative.
template <class... T, class ReadValue>
read_status read_alternatives(const json& j, std::variant<T...>& target, deserialization_context& ctx,
                              ReadValue&& read_value) {
    std::vector<deserialization_context> tried;
    tried.reserve(sizeof...(T));
    auto try_alternative = [&]<class A>(type_tag<A>) {
        deserialization_context attempt;
        try {
            A value{};
            const auto status = read_value(j, value, attempt);
            if (status) {
                target.template emplace<A>(std::move(value));
                return true;
            }
            attempt.push_error(status.reason, typeid(A), status.expected, j.type_name(), nullptr);
        } catch (...) {
            attempt.push_error(error_reason::exception, typeid(A), {}, j.type_name(), std::current_exception());
        }
        tried.push_back(std::move(attempt));
        return false;
    };
    if ((try_alternative(type_tag<T>{}) || ...)) return {};
    ctx.push_alternatives_error(std::move(tried));
    return read_status::invalid_type({});
}

template <class... T>
read_status deserialize(const json& j, std::variant<T...>& target, deserialization_context& ctx) {
    return read_alternatives(j, target, ctx, detail::read_by_deserialize);
}

// --- records ----------------------------------------------------------------------------------------

// One member of a record table: looks its key up as `Lookup` says, applies the member's absence rule when
// the key is missing, and reads a present value with `read_value(json, member, ctx)` (the value rules of
// the dialect). A failure adds the frame naming the member by its first key.
template <key_lookup Lookup, class Record, class Class, class Member, class ReadValue>
read_status read_field(const json& object, Record& target, const field_descriptor<Class, Member>& field,
                       deserialization_context& ctx, ReadValue&& read_value) {
    auto it = object.end();
    if constexpr (Lookup == key_lookup::snake_then_camel) {
        it = object.find(field.name);
        if (it == object.end() && field.alt_name != field.name) it = object.find(field.alt_name);
    } else {
        it = object.find(field.alt_name);
    }
    Member& member = target.*(field.member);
    if (it == object.end()) {
        switch (field.on_absent) {
            case absence::required:
                ctx.push_member_error(error_reason::missing_struct_member, std::string(field.name), typeid(Member), {},
                                      {}, nullptr);
                return {error_reason::missing_struct_member, {}};
            case absence::emptied:
                if constexpr (detail::is_optional<Member>::value) member.reset();
                return {};
            case absence::keeps:
                return {};
        }
        return {};
    }
    const auto status = read_value(*it, member, ctx);
    if (!status)
        ctx.push_member_error(status.reason, std::string(field.name), typeid(Member), status.expected, it->type_name(),
                              nullptr);
    return status;
}

// A whole record by its table: members in table order, the first failure ends the read (members read so
// far keep their new values). A failing record reports "object" as its expected text to its parent.
template <class Record, class Table, class ReadValue>
read_status read_record(const json& j, Record& target, const Table& table, deserialization_context& ctx,
                        ReadValue&& read_value) {
    if (!j.is_object()) return read_status::invalid_type(expected_names::object);
    read_status status;
    std::apply(
        [&](const auto&... fields) {
            (void)((status = read_field<Table::lookup>(j, target, fields, ctx, read_value)).ok() && ...);
        },
        table.fields);
    if (!status) return {status.reason, expected_names::object};
    return {};
}

// A missing required member is reported under its snake_case name whichever form the document uses.
template <described_record T>
read_status deserialize(const json& j, T& target, deserialization_context& ctx) {
    return read_record(
        j, target, record_description_of<T>, ctx,
        [](const json& v, auto& member, deserialization_context& c) { return deserialize(v, member, c); });
}

// --- enums ------------------------------------------------------------------------------------------

// Names are compared exactly (case matters), each row's two names in table order.
template <described_enum E>
const enum_row<E>* find_enum_row(std::string_view text) noexcept {
    for (const auto& row : enum_description_of<E>.rows)
        if (row.name == text || row.alt_name == text) return &row;
    return nullptr;
}

template <described_enum E>
const enum_row<E>* find_enum_row(E value) noexcept {
    for (const auto& row : enum_description_of<E>.rows)
        if (row.value == value) return &row;
    return nullptr;
}

// For texts outside a JSON read (command-line options and the like); throws `deserialization_error`.
template <described_enum E>
E enum_from_string(std::string_view text) {
    if (const auto* row = find_enum_row<E>(text)) return row->value;
    throw deserialization_error(typeid(E));
}

// The name writers emit for the value; throws `serialization_error` for a value without a name.
template <described_enum E>
std::string_view enum_to_string(E value) {
    if (const auto* row = find_enum_row<E>(value)) return row->key(enum_description_of<E>.style);
    throw serialization_error(typeid(E));
}

template <described_enum E>
read_status deserialize(const json& j, E& target, deserialization_context&) {
    const auto* text = j.get_ptr<const json::string_t*>();
    if (!text) return read_status::invalid_type(expected_names::string);
    const auto* row = find_enum_row<E>(std::string_view(*text));
    if (!row) return read_status::invalid_value();
    target = row->value;
    return {};
}

template <class E>
read_status deserialize(const json& j, numeric_enum<E>& target, deserialization_context&) {
    using U = std::underlying_type_t<E>;
    U number{};
    if (const auto* u = j.get_ptr<const json::number_unsigned_t*>()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<U>::max())) return read_status::invalid_value();
        number = static_cast<U>(*u);
    } else if (const auto* s = j.get_ptr<const json::number_integer_t*>()) {
        if (*s < static_cast<std::int64_t>(std::numeric_limits<U>::min()) ||
            (*s > 0 && static_cast<std::uint64_t>(*s) > static_cast<std::uint64_t>(std::numeric_limits<U>::max())))
            return read_status::invalid_value();
        number = static_cast<U>(*s);
    } else {
        return read_status::invalid_type(expected_names::integer);
    }
    if constexpr (described_enum<E>) {
        if (!find_enum_row<E>(static_cast<E>(number))) return read_status::invalid_value();
    }
    target = static_cast<E>(number);
    return {};
}

// --- outermost read ---------------------------------------------------------------------------------

// Reads `target` from `j` or throws `exception_with_context` whose chain starts with a frame for the
// root value; an exception escaping a reader becomes a frame with reason `exception`.
template <class T>
void read_or_throw(const json& j, T& target) {
    deserialization_context ctx;
    read_status status;
    try {
        status = deserialize(j, target, ctx);
    } catch (...) {
        ctx.push_result_error({error_reason::exception, {}}, typeid(T), j.type_name(), std::current_exception());
        throw exception_with_context(std::move(ctx));
    }
    if (!status) {
        ctx.push_result_error(status, typeid(T), j.type_name(), nullptr);
        throw exception_with_context(std::move(ctx));
    }
}

template <class T>
T read_or_throw(const json& j) {
    T target{};
    read_or_throw(j, target);
    return target;
}

}  // namespace lumo::serialization
