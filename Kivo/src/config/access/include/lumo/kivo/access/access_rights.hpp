#pragma once

// Item access rights per user group.
//
// The JSON form is an object from group name to rights. Reading is tolerant where older project files
// were sloppy (an unknown right name as a plain string, a wrong JSON type) and strict where a typo would
// silently drop a right (an unknown name inside an array). Reading applies the object on top of what the
// list already holds, so defaults survive unless a group is named.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace lumo::kivo {

// The rights of one user group: bits read 1, write 2, lock 4, supervisor 8.
class access_right_set {
public:
    enum class access_right_type : std::uint32_t {
        none = 0,
        read = 1,
        write = 2,
        lock = 4,
        supervisor = 8,
    };

    constexpr access_right_set() noexcept = default;
    constexpr explicit access_right_set(std::uint32_t bits) noexcept : bits_(bits) {}

    constexpr std::uint32_t bits() const noexcept { return bits_; }
    constexpr bool empty() const noexcept { return bits_ == 0; }
    constexpr bool has(access_right_type right) const noexcept {
        return (bits_ & static_cast<std::uint32_t>(right)) != 0;
    }
    constexpr access_right_set& operator|=(access_right_type right) noexcept {
        bits_ |= static_cast<std::uint32_t>(right);
        return *this;
    }

    friend constexpr bool operator==(access_right_set, access_right_set) noexcept = default;

    friend constexpr auto serialization_names(lumo::serialization::type_tag<access_right_type>) noexcept {
        namespace s = lumo::serialization;
        using r = access_right_type;
        return s::enum_names(s::value_name(r::none, "none"), s::value_name(r::read, "read"),
                             s::value_name(r::write, "write"), s::value_name(r::lock, "lock"),
                             s::value_name(r::supervisor, "supervisor"));
    }

private:
    std::uint32_t bits_ = 0;
};

// Map from user group name (byte order) to rights; never holds a group without rights.
class item_access_right_list {
public:
    using map_type = std::map<std::string, access_right_set, std::less<>>;

    item_access_right_list() = default;

    // Removes the group when `rights` is empty, else inserts it or replaces its rights.
    void set(std::string_view group, access_right_set rights);

    // Entries "group:level" separated by ","; blanks around names and levels are trimmed, a level is
    // decimal digits. Throws std::invalid_argument "invalid access level".
    static item_access_right_list parse(std::string_view text);

    // Rights of a group; empty when the list does not name it.
    access_right_set get(std::string_view group) const noexcept;

    const map_type& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

    friend bool operator==(const item_access_right_list&, const item_access_right_list&) = default;

private:
    map_type entries_;
};

// Reads one group's rights in any of their JSON forms into `target` (which the caller has set to 0).
lumo::serialization::read_status read_access_rights(const lumo::json& j, access_right_set& target,
                                                    lumo::serialization::deserialization_context& ctx);

// Array of the names of the rights held, in the order read, write, lock, supervisor.
void write_access_rights(lumo::json& j, access_right_set rights);

namespace config {

template <>
struct value_io<access_right_set> {
    static read_status read(const lumo::json& j, access_right_set& target, deserialization_context& ctx) {
        return read_access_rights(j, target, ctx);
    }
    static void write(lumo::json& j, access_right_set value) { write_access_rights(j, value); }
};

template <>
struct value_io<item_access_right_list> {
    static read_status read(const lumo::json& j, item_access_right_list& target, deserialization_context& ctx);
    static void write(lumo::json& j, const item_access_right_list& value);
};

}  // namespace config

}  // namespace lumo::kivo
