#include <lumo/kivo/api/tree.hpp>

#include <algorithm>

#include <lumo/kivo/api_errors/generic_error.hpp>

namespace lumo::kivo::api {

void split_command_path(std::string_view text, std::vector<std::string_view>& segments) {
    // One allocation whatever the depth: room for every piece a dot can start.
    segments.reserve(segments.size() + 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')));
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const auto end = dot == std::string_view::npos ? text.size() : dot;
        if (end > start) segments.push_back(text.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
}

command_path::command_path(std::string text) : text_(std::move(text)) { split(); }
command_path::command_path(const char* text, std::size_t length) : text_(text, length) { split(); }
command_path::command_path(const char* text) : text_(text) { split(); }

void command_path::split() { split_command_path(text_, segments_); }

std::shared_ptr<node> resolve_checked(const std::shared_ptr<node>& start, std::span<const std::string_view> segments,
                                      std::span<const std::string_view> group_names, std::error_code& error) {
    access_value accumulated = access_value::initial;
    std::shared_ptr<node> current = start;
    std::size_t next = 0;
    for (;;) {
        if (!current) {
            error = make_error_code(generic_errc::not_found);
            return nullptr;
        }
        accumulated = access_value::combine(accumulated, current->access_for(group_names));
        if (next == segments.size()) break;
        current = current->find_child(segments[next++]);
    }
    if (accumulated != access_value::allow) {
        error = make_error_code(generic_errc::access_denied);
        return nullptr;
    }
    error.clear();
    return current;
}

std::shared_ptr<node> resolve_checked(const std::shared_ptr<node>& start, std::span<const std::string_view> segments,
                                      std::span<const auth_id> groups, std::error_code& error) {
    // Few groups per user: the names fit on the stack, so the walk allocates nothing for them.
    constexpr std::size_t inline_groups = 16;
    if (groups.size() <= inline_groups) {
        std::string_view names[inline_groups];
        for (std::size_t i = 0; i < groups.size(); ++i) names[i] = groups[i].name;
        return resolve_checked(start, segments, std::span<const std::string_view>(names, groups.size()), error);
    }
    std::vector<std::string_view> names;
    names.reserve(groups.size());
    for (const auto& group : groups) names.push_back(group.name);
    return resolve_checked(start, segments, std::span<const std::string_view>(names), error);
}

api_tree::api_tree() : root_(make_node(std::string())) {}

std::shared_ptr<node> api_tree::resolve(std::span<const std::string_view> segments, std::error_code& error) const {
    std::shared_ptr<node> current = root_;
    for (const auto segment : segments) {
        current = current->find_child(segment);
        if (!current) {
            error = make_error_code(generic_errc::not_found);
            return nullptr;
        }
    }
    error.clear();
    return current;
}

std::shared_ptr<node> api_tree::resolve_checked(std::span<const std::string_view> segments, const auth_id* groups,
                                                std::size_t count, std::error_code& error) const {
    return api::resolve_checked(root_, segments, std::span<const auth_id>(groups, count), error);
}

void api_tree::allow_all(std::span<const std::string_view> segments) const {
    std::error_code error;
    if (auto target = resolve(segments, error)) target->default_access = access_value::allow;
}

void api_tree::grant(std::span<const std::string_view> segments, std::string group) const {
    std::error_code error;
    if (auto target = resolve(segments, error)) target->set_access(group, access_value::allow);
}

}  // namespace lumo::kivo::api
