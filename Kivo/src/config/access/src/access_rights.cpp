#include <lumo/kivo/access/access_rights.hpp>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace lumo::kivo {

namespace ser = lumo::serialization;
using right = access_right_set::access_right_type;

void item_access_right_list::set(std::string_view group, access_right_set rights) {
    if (rights.empty()) {
        if (const auto it = entries_.find(group); it != entries_.end()) entries_.erase(it);
        return;
    }
    if (const auto it = entries_.find(group); it != entries_.end())
        it->second = rights;
    else
        entries_.emplace(std::string(group), rights);
}

access_right_set item_access_right_list::get(std::string_view group) const noexcept {
    const auto it = entries_.find(group);
    return it == entries_.end() ? access_right_set{} : it->second;
}

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

item_access_right_list item_access_right_list::parse(std::string_view text) {
    item_access_right_list list;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (trim(entry).empty()) continue;
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) throw std::invalid_argument("invalid access level");
        const auto group = trim(entry.substr(0, colon));
        const auto level = trim(entry.substr(colon + 1));
        std::uint32_t bits = 0;
        const auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), bits);
        if (level.empty() || ec != std::errc{} || end != level.data() + level.size())
            throw std::invalid_argument("invalid access level");
        list.set(group, access_right_set(bits));
    }
    return list;
}

ser::read_status read_access_rights(const lumo::json& j, access_right_set& target, ser::deserialization_context& ctx) {
    if (j.is_array()) {
        // Every element must name a right before any bit counts: a misspelt right fails the whole read.
        std::vector<right> rights;
        rights.reserve(j.size());
        for (const auto& element : j) {
            right value{};
            const auto status = ser::deserialize(element, value, ctx);
            if (!status) {
                ctx.push_index_error(status.reason, rights.size(), typeid(right), status.expected, element.type_name(),
                                     nullptr);
                return status;
            }
            rights.push_back(value);
        }
        for (const auto r : rights) target |= r;
        return {};
    }
    if (const auto* text = j.get_ptr<const lumo::json::string_t*>()) {
        // A plain string that names no right grants nothing; older files hold such values.
        if (const auto* row = ser::find_enum_row<right>(std::string_view(*text))) target |= row->value;
        return {};
    }
    if (const auto* number = j.get_ptr<const lumo::json::number_unsigned_t*>()) {
        if (*number > 15) return ser::read_status::invalid_type({});
        target = access_right_set(static_cast<std::uint32_t>(*number));
        return {};
    }
    return {};
}

void write_access_rights(lumo::json& j, access_right_set rights) {
    j = lumo::json::array();
    for (const auto r : {right::read, right::write, right::lock, right::supervisor})
        if (rights.has(r)) j.push_back(std::string(ser::enum_to_string(r)));
}

namespace config {

read_status value_io<item_access_right_list>::read(const lumo::json& j, item_access_right_list& target,
                                                   deserialization_context& ctx) {
    if (!j.is_object()) return read_status::invalid_type({});
    for (const auto& [group, value] : j.get_ref<const lumo::json::object_t&>()) {
        access_right_set rights;
        read_status status;
        try {
            status = read_access_rights(value, rights, ctx);
        } catch (...) {
            ctx.push_member_error(error_reason::exception, group, typeid(access_right_set), {}, value.type_name(),
                                  std::current_exception());
            return {error_reason::exception, {}};
        }
        if (!status) {
            ctx.push_member_error(status.reason, group, typeid(access_right_set), status.expected, value.type_name(),
                                  nullptr);
            return status;
        }
        target.set(group, rights);
    }
    return {};
}

void value_io<item_access_right_list>::write(lumo::json& j, const item_access_right_list& value) {
    j = lumo::json::object();
    for (const auto& [group, rights] : value) write_access_rights(j[group], rights);
}

}  // namespace config

}  // namespace lumo::kivo
