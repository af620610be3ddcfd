#pragma once

// Reflection tables of records and enums.
//
// A record declares its members once, in declaration order, with a function `serialization_fields`
// that argument-dependent lookup finds (a hidden friend or a free function in the record's namespace):
//
//     struct listener_settings {
//         std::string host_name;
//         std::optional<std::uint16_t> port;
//
//         friend constexpr auto serialization_fields(lumo::serialization::type_tag<listener_settings>) {
//             using lumo::serialization::field;
//             return lumo::serialization::record<lumo::serialization::key_style::camel_case>(
//                 field("host_name", "hostName", &listener_settings::host_name),
//                 field("port", &listener_settings::port));
//         }
//     };
//
// Keys are read in both forms (snake_case first); the key style decides which form writers emit. Each
// member says what an absent key does: `field` makes an optional member empty and requires any other;
// `required`, `keeps` (the member keeps the value it held) and `emptied` say so explicitly. The same
// tables describe the configuration records (lumo/kivo/config_record), which read their values with their
// own value rules.
// Enums declare their names the same way with `serialization_names`:
//
//     friend constexpr auto serialization_names(lumo::serialization::type_tag<mode>) {
//         using lumo::serialization::value_name;
//         return lumo::serialization::enum_names(value_name(mode::plain, "plain"),
//                                                value_name(mode::tls, "tls", "TLS"));
//     }
//
// (for an enum declared at namespace scope, write the function beside it without `friend`).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <lumo/utils/serialization/context.hpp>

namespace lumo::serialization {

template <class T>
struct type_tag {
    using type = T;
};

// Which of the two names writers emit for a record's members or an enum's values.
enum class key_style {
    snake_case,  // `name`
    camel_case,  // `alt_name`
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

// What a member does when neither of its keys is in the document.
enum class absence {
    required,  // the read fails with "missing struct member"
    keeps,     // the member keeps the value it held before the read
    emptied,   // an optional member is reset to the empty state
};

// Which keys readers look for.
enum class key_lookup {
    snake_then_camel,  // the first key, and the second only when the first is absent
    camel_only,        // only the second key (records whose files never used the first form)
};

template <class Class, class Member>
struct field_descriptor {
    using class_type = Class;
    using member_type = Member;

    std::string_view name;      // snake_case key; names the member in error reports
    std::string_view alt_name;  // camelCase key; equal to `name` for one-word keys
    Member Class::*member;
    absence on_absent;

    constexpr std::string_view key(key_style style) const noexcept {
        return style == key_style::camel_case ? alt_name : name;
    }
};

template <class Member>
inline constexpr absence default_absence = detail::is_optional<Member>::value ? absence::emptied : absence::required;

template <class Class, class Member>
constexpr field_descriptor<Class, Member> field(std::string_view name, std::string_view alt_name,
                                                Member Class::*member) noexcept {
    return {name, alt_name, member, default_absence<Member>};
}

template <class Class, class Member>
constexpr field_descriptor<Class, Member> field(std::string_view name, Member Class::*member) noexcept {
    return {name, name, member, default_absence<Member>};
}

template <class Class, class Member>
constexpr field_descriptor<Class, Member> required(std::string_view name, std::string_view alt_name,
                                                   Member Class::*member) noexcept {
    return {name, alt_name, member, absence::required};
}
template <class Class, class Member>
constexpr field_descriptor<Class, Member> required(std::string_view name, Member Class::*member) noexcept {
    return {name, name, member, absence::required};
}
template <class Class, class Member>
constexpr field_descriptor<Class, Member> keeps(std::string_view name, std::string_view alt_name,
                                                Member Class::*member) noexcept {
    return {name, alt_name, member, absence::keeps};
}
template <class Class, class Member>
constexpr field_descriptor<Class, Member> keeps(std::string_view name, Member Class::*member) noexcept {
    return {name, name, member, absence::keeps};
}
template <class Class, class Member>
requires detail::is_optional<Member>::value constexpr field_descriptor<Class, Member> emptied(
    std::string_view name, std::string_view alt_name, Member Class::*member) noexcept {
    return {name, alt_name, member, absence::emptied};
}
template <class Class, class Member>
requires detail::is_optional<Member>::value constexpr field_descriptor<Class, Member> emptied(
    std::string_view name, Member Class::*member) noexcept {
    return {name, name, member, absence::emptied};
}

template <key_style Style, key_lookup Lookup, class... Fields>
struct record_description {
    static constexpr key_style style = Style;
    static constexpr key_lookup lookup = Lookup;
    std::tuple<Fields...> fields;
};

template <key_style Style = key_style::snake_case, class... Fields>
constexpr record_description<Style, key_lookup::snake_then_camel, Fields...> record(Fields... fields) noexcept {
    return {{fields...}};
}

// A record whose documents only ever used the second key form.
template <key_style Style = key_style::camel_case, class... Fields>
constexpr record_description<Style, key_lookup::camel_only, Fields...> camel_record(Fields... fields) noexcept {
    return {{fields...}};
}

template <class Enum>
struct enum_row {
    std::string_view name;
    std::string_view alt_name;
    Enum value;

    constexpr std::string_view key(key_style style) const noexcept {
        return style == key_style::camel_case ? alt_name : name;
    }
};

template <class Enum>
constexpr enum_row<Enum> value_name(Enum value, std::string_view name) noexcept {
    return {name, name, value};
}

template <class Enum>
constexpr enum_row<Enum> value_name(Enum value, std::string_view name, std::string_view alt_name) noexcept {
    return {name, alt_name, value};
}

template <key_style Style, class Enum, std::size_t N>
struct enum_description {
    static constexpr key_style style = Style;
    std::array<enum_row<Enum>, N> rows;
};

template <key_style Style = key_style::snake_case, class Enum, class... Rows>
constexpr enum_description<Style, Enum, 1 + sizeof...(Rows)> enum_names(enum_row<Enum> first, Rows... rest) noexcept {
    return {{{first, rest...}}};
}

// An enum wrapped in this is read and written as its number (storage layout versions and the like).
template <class Enum>
struct numeric_enum {
    static_assert(std::is_enum_v<Enum>);
    Enum value{};

    constexpr numeric_enum() noexcept = default;
    constexpr numeric_enum(Enum v) noexcept : value(v) {}
    constexpr operator Enum() const noexcept { return value; }
};

template <class T>
concept described_record = std::is_class_v<T> && requires {
    serialization_fields(type_tag<T>{});
};

template <class T>
concept described_enum = std::is_enum_v<T> && requires {
    serialization_names(type_tag<T>{});
};

template <described_record T>
inline constexpr auto record_description_of = serialization_fields(type_tag<T>{});

template <described_enum T>
inline constexpr auto enum_description_of = serialization_names(type_tag<T>{});

constexpr auto serialization_names(type_tag<error_reason>) noexcept {
    return enum_names(value_name(error_reason::none, "no error"), value_name(error_reason::exception, "exception"),
                      value_name(error_reason::invalid_type, "invalid type"),
                      value_name(error_reason::invalid_value, "invalid value"),
                      value_name(error_reason::missing_struct_member, "missing struct member"),
                      value_name(error_reason::value_out_of_range, "value out of range"));
}

}  // namespace lumo::serialization
