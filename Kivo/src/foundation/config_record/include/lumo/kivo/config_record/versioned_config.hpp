#pragma once

// Versioned configuration records.
//
// Every configuration file of the server holds one record of `versioned_config_storage<Tag, Version>::type`.
// A record names its members once, in a member table, through a hidden friend `config_members` that
// argument-dependent lookup finds:
//
//     struct example_tag;
//     template <>
//     struct versioned_config_storage<example_tag, 0> {
//         struct type {
//             std::filesystem::path config_file;           // never read or written
//             std::string name;
//             bool enabled = true;
//             std::optional<std::string> description;
//
//             friend constexpr auto config_members(lumo::serialization::type_tag<type>) {
//                 namespace c = lumo::kivo::config;
//                 return c::members(c::required("name", &type::name),
//                                   c::keeps("enabled", &type::enabled),
//                                   c::emptied("description", &type::description));
//             }
//         };
//     };
//
// Reading looks the first (snake_case) key up, then the second (camelCase) one; each entry says what an
// absent key does (required / keeps / emptied). Writing emits every member under the second key. Value
// types are read and written through `config::value_io<T>`, which may be specialised for own types.

#include <chrono>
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
#include <utility>
#include <variant>
#include <vector>

#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

// One record type per kind of configuration document and format version: `versioned_config_storage<Tag,
// Version>::type`. The owner of each document declares its tag and its specialisations.
template <class Tag, int Version>
struct versioned_config_storage;

namespace config {

using lumo::serialization::deserialization_context;
using lumo::serialization::error_reason;
using lumo::serialization::read_status;
namespace expected = lumo::serialization::expected_names;

// The member tables are the serialization framework's (lumo/utils/serialization/describe.hpp): each entry
// names its two keys and what an absent key does. Configuration records write the second key form.
using lumo::serialization::absence;
using lumo::serialization::emptied;
using lumo::serialization::keeps;
using lumo::serialization::key_lookup;
using lumo::serialization::required;

template <class Class, class Member>
using member_entry = lumo::serialization::field_descriptor<Class, Member>;

template <class... Entries>
constexpr auto members(Entries... entries) noexcept {
    return lumo::serialization::record<lumo::serialization::key_style::camel_case>(entries...);
}

template <class... Entries>
constexpr auto camel_members(Entries... entries) noexcept {
    return lumo::serialization::camel_record<lumo::serialization::key_style::camel_case>(entries...);
}

template <class T>
concept config_record = std::is_class_v<T> && requires {
    config_members(lumo::serialization::type_tag<T>{});
};

template <config_record T>
inline constexpr auto member_table_of = config_members(lumo::serialization::type_tag<T>{});

// --- value readers and writers ------------------------------------------------------------------------

// Reader and writer of one value type. The primary template hands over to the serialization framework
// (strings, booleans, doubles, enums with names, JSON values, SDK values); the specialisations below
// implement the rules of configuration documents where they differ from it.
template <class T, class Enable = void>
struct value_io {
    static read_status read(const lumo::json& j, T& target, deserialization_context& ctx) {
        using lumo::serialization::deserialize;
        return deserialize(j, target, ctx);
    }
    static void write(lumo::json& j, const T& value) {
        using lumo::serialization::to_json;
        to_json(j, value);
    }
};

// The reader of nested values: the configuration's own value rules.
inline constexpr auto read_by_value_io = []<class V>(const lumo::json& j, V& value, deserialization_context& ctx) {
    return value_io<V>::read(j, value, ctx);
};

template <class T>
read_status read_value(const lumo::json& j, T& target, deserialization_context& ctx) {
    return value_io<T>::read(j, target, ctx);
}

template <class T>
void write_value(lumo::json& j, const T& value) {
    value_io<T>::write(j, value);
}

// Integers follow the strict rule: an unsigned member takes only a number written without a sign, and a
// number the target cannot hold is out of range (never wrapped into another value).
template <lumo::serialization::json_integer I>
struct value_io<I> {
    static read_status read(const lumo::json& j, I& target, deserialization_context&) {
        return lumo::serialization::read_integer(j, target, lumo::serialization::strict_integers);
    }
    static void write(lumo::json& j, I value) {
        if constexpr (std::is_unsigned_v<I>)
            j = static_cast<lumo::json::number_unsigned_t>(value);
        else
            j = static_cast<lumo::json::number_integer_t>(value);
    }
};

// Durations are whole counts of their unit.
template <class Rep, class Period>
struct value_io<std::chrono::duration<Rep, Period>> {
    using duration = std::chrono::duration<Rep, Period>;
    static read_status read(const lumo::json& j, duration& target, deserialization_context& ctx) {
        Rep count{};
        const auto status = value_io<Rep>::read(j, count, ctx);
        if (status) target = duration(count);
        return status;
    }
    static void write(lumo::json& j, const duration& value) { value_io<Rep>::write(j, value.count()); }
};

// A duration in days held in a signed 32-bit count.
using days32 = std::chrono::duration<std::int32_t, std::ratio<86400>>;

// Paths travel as UTF-8 text and are always written with forward slashes.
void write_path(lumo::json& j, const std::filesystem::path& value);

template <>
struct value_io<std::filesystem::path> {
    static read_status read(const lumo::json& j, std::filesystem::path& target, deserialization_context&);
    static void write(lumo::json& j, const std::filesystem::path& value) { write_path(j, value); }
};

// Null empties the optional; any other value is read into a freshly constructed value, never merged into
// the old one.
template <class T>
struct value_io<std::optional<T>> {
    static read_status read(const lumo::json& j, std::optional<T>& target, deserialization_context& ctx) {
        return lumo::serialization::read_optional(j, target, ctx, read_by_value_io);
    }
    static void write(lumo::json& j, const std::optional<T>& value) {
        if (value)
            value_io<T>::write(j, *value);
        else
            j = nullptr;
    }
};

// A present list replaces the old one whole; elements read before a failing one stay in the list.
template <class T, class A>
struct value_io<std::vector<T, A>> {
    static read_status read(const lumo::json& j, std::vector<T, A>& target, deserialization_context& ctx) {
        return lumo::serialization::read_array(j, target, ctx, read_by_value_io,
                                               lumo::serialization::element_exceptions::framed);
    }
    static void write(lumo::json& j, const std::vector<T, A>& value) {
        j = lumo::json::array();
        auto& array = j.get_ref<lumo::json::array_t&>();
        array.reserve(value.size());
        for (const auto& element : value) {
            lumo::json item;
            value_io<T>::write(item, static_cast<const T&>(element));
            array.push_back(std::move(item));
        }
    }
};

// A present map replaces the old one; its members are added in key order, and the entries added before a
// failure (the failing one included) stay in the map.
template <class V, class C, class A>
struct value_io<std::map<std::string, V, C, A>> {
    using map_type = std::map<std::string, V, C, A>;
    static read_status read(const lumo::json& j, map_type& target, deserialization_context& ctx) {
        return lumo::serialization::read_string_map(j, target, ctx, read_by_value_io,
                                                    lumo::serialization::element_exceptions::framed);
    }
    static void write(lumo::json& j, const map_type& value) {
        j = lumo::json::object();
        for (const auto& [key, element] : value) value_io<V>::write(j[key], element);
    }
};

// Alternatives are tried in declaration order; when none fits, the report lists every attempt.
template <class... T>
struct value_io<std::variant<T...>> {
    using variant_type = std::variant<T...>;
    static read_status read(const lumo::json& j, variant_type& target, deserialization_context& ctx) {
        return lumo::serialization::read_alternatives(j, target, ctx, read_by_value_io);
    }
    static void write(lumo::json& j, const variant_type& value) {
        std::visit([&j]<class Alt>(const Alt& alternative) { value_io<Alt>::write(j, alternative); }, value);
    }
};

template <>
struct value_io<std::monostate> {
    static read_status read(const lumo::json& j, std::monostate&, deserialization_context&) {
        return j.is_null() ? read_status{} : read_status::invalid_type(expected::null);
    }
    static void write(lumo::json& j, std::monostate) { j = nullptr; }
};

// --- records ------------------------------------------------------------------------------------------

// Members are read in table order and the first failure ends the read; members read so far keep their new
// values. A failing record reports "object" as its expected text to its parent.
template <config_record T>
struct value_io<T> {
    static read_status read(const lumo::json& j, T& target, deserialization_context& ctx) {
        return lumo::serialization::read_record(j, target, member_table_of<T>, ctx, read_by_value_io);
    }
    static void write(lumo::json& j, const T& value) {
        constexpr auto& table = member_table_of<T>;
        j = lumo::json::object();
        std::apply(
            [&](const auto&... entries) {
                (write_value(j[std::string(entries.key(table.style))], value.*(entries.member)), ...);
            },
            table.fields);
    }
};

}  // namespace config

// Hooks so that the serialization framework's own containers and callers can read and write configuration
// records declared in this namespace.
template <config::config_record T>
lumo::serialization::read_status deserialize(const lumo::json& j, T& target,
                                             lumo::serialization::deserialization_context& ctx) {
    return config::value_io<T>::read(j, target, ctx);
}

template <config::config_record T>
void to_json(lumo::json& j, const T& value) {
    config::value_io<T>::write(j, value);
}

// --- documents ----------------------------------------------------------------------------------------

// The "version" header every configuration document carries.
struct config_file_header {
    std::uint64_t version = 0;

    friend constexpr auto config_members(lumo::serialization::type_tag<config_file_header>) {
        return config::members(config::required("version", &config_file_header::version));
    }
};

// Reads `target` from a whole document (keys that the record does not name, "version" among them, are
// ignored). Throws `exception_with_context` whose first frame names the record type; an exception escaping
// a reader is reported there with the reason "exception". A failed read leaves the members read before
// the failure with their new values.
template <config::config_record Record>
void read_config_body(const lumo::json& document, Record& target) {
    config::deserialization_context ctx;
    config::read_status status;
    try {
        status = config::value_io<Record>::read(document, target, ctx);
    } catch (...) {
        ctx.push_error(config::error_reason::exception, typeid(Record), {}, document.type_name(),
                       std::current_exception());
        throw lumo::serialization::exception_with_context(std::move(ctx));
    }
    if (!status) {
        ctx.push_result_error(status, typeid(Record), document.type_name(), nullptr);
        throw lumo::serialization::exception_with_context(std::move(ctx));
    }
}

// The document's "version"; throws `exception_with_context` (root type `config_file_header`).
std::uint64_t read_config_version(const lumo::json& document);

// The property path of a failed read, from the document root to the failing value: member names joined
// by ".", list positions as "[i]" ("listeners[2].port"); empty for a failure of the root value itself.
std::string error_path(const lumo::serialization::deserialization_context& ctx);

// The innermost frame of a failed read (the value that was wrong), or null for an empty context. A failed
// alternative read ends the chain: its frame holds the contexts of the alternatives.
const lumo::serialization::error_frame* innermost_frame(const lumo::serialization::deserialization_context& ctx);

// Throws std::runtime_error "Invalid configuration version".
[[noreturn]] void throw_invalid_config_version();

// The reader of a document kind that takes exactly one version: checks the version first, then reads the
// body into `target`, which the caller constructed with its defaults.
template <config::config_record Record>
void read_config_document(const lumo::json& document, Record& target, std::uint64_t accepted_version) {
    if (read_config_version(document) != accepted_version) throw_invalid_config_version();
    read_config_body(document, target);
}

// The same into a record constructed with its defaults.
template <config::config_record Record>
Record read_config_document(const lumo::json& document, std::uint64_t accepted_version) {
    Record record;
    read_config_document(document, record, accepted_version);
    return record;
}

// The whole document of a record: every member under its written key, plus "version" as a JSON unsigned
// integer.
template <config::config_record Record>
void write_config_document(lumo::json& document, const Record& record, std::uint64_t version) {
    document = nullptr;
    config::value_io<Record>::write(document, record);
    document["version"] = static_cast<lumo::json::number_unsigned_t>(version);
}

template <config::config_record Record>
lumo::json write_config_document(const Record& record, std::uint64_t version) {
    lumo::json document;
    write_config_document(document, record, version);
    return document;
}

}  // namespace lumo::kivo
