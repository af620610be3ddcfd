#pragma once

// I/O method definitions as the item manager hands them out and takes changes to them, with their JSON forms:
// keys are read and written in snake_case only.

#include <optional>
#include <string>

#include <lumo/iosdk/v2/results.hpp>
#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/project_files/sdk_values.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

struct method_info {
    struct flags_t {
        bool auditable = false;
        friend bool operator==(const flags_t&, const flags_t&) = default;
    };

    std::string alias;
    iosdk::v2::plc_identifier method_name;
    iosdk::v2::plc_identifier object_name;  // the empty identifier: none
    std::string server;
    std::optional<std::string> access_group;
    item_access_right_list access;  // filled by the list operations only
    std::optional<std::string> description;
    flags_t flags;

    friend bool operator==(const method_info&, const method_info&) = default;
};

// A change of a text member: not given leaves it, null removes it, any scalar sets its text form.
struct text_change {
    bool given = false;
    std::optional<std::string> value;

    friend bool operator==(const text_change&, const text_change&) = default;
};

// The change of one method definition; absent members leave the definition's value.
struct method_info_set {
    struct flags_t {
        std::optional<bool> auditable;
        friend bool operator==(const flags_t&, const flags_t&) = default;
    };

    std::optional<iosdk::v2::plc_identifier> method_name;
    std::optional<iosdk::v2::plc_identifier> object_name;  // the empty identifier removes it
    std::optional<std::string> server;
    text_change access_group;
    text_change description;
    std::optional<flags_t> flags;

    friend bool operator==(const method_info_set&, const method_info_set&) = default;
};

lumo::serialization::read_status deserialize(const lumo::json& j, method_info& target,
                                             lumo::serialization::deserialization_context& ctx);
void to_json(lumo::json& j, const method_info& value);

}  // namespace lumo::kivo
