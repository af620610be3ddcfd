#pragma once

// Access of a command node for a user group: what a project's API access list stores and what the walk of a
// command path combines into an allow or deny decision. One type serves both, so the list's values go onto
// the nodes as they are.

#include <cstdint>
#include <string_view>

#include <lumo/utils/serialization/describe.hpp>

namespace lumo::kivo::api {

class access_value {
public:
    enum value_type : std::int32_t {
        deny = -1,    // denied here and in the whole subtree, unless a node below resets with `initial`
        inherit = 0,  // the value accumulated above
        allow = 1,
        initial = 2,  // back to undecided; a walk that ends undecided is denied
    };

    constexpr access_value() noexcept = default;
    constexpr access_value(value_type value) noexcept : value_(value) {}

    constexpr value_type value() const noexcept { return value_; }
    constexpr operator value_type() const noexcept { return value_; }

    // Combines the value accumulated so far with the next one: "initial" resets, a deny sticks, an allow or
    // deny replaces anything else, "inherit" keeps what was there.
    static constexpr access_value combine(access_value accumulated, access_value next) noexcept {
        if (next.value_ == initial) return initial;
        if (accumulated.value_ == deny) return deny;
        if (next.value_ == allow || next.value_ == deny) return next;
        return accumulated;
    }

    // The names of "access.json", one per value; the only table that turns values into text and back.
    friend constexpr auto serialization_names(lumo::serialization::type_tag<value_type>) noexcept {
        namespace s = lumo::serialization;
        return s::enum_names(s::value_name(deny, "deny"), s::value_name(inherit, "inherit"),
                             s::value_name(allow, "allow"), s::value_name(initial, "initial"));
    }

private:
    value_type value_ = inherit;
};

// The value's name; empty for a value that has none.
std::string_view to_string(access_value value) noexcept;
// The value of one of the names, compared exactly; false for any other text, leaving `value` as it was.
bool access_value_from_string(std::string_view text, access_value& value) noexcept;

}  // namespace lumo::kivo::api
