#pragma once

// Command paths and the tree that one API manager owns.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/kivo/api/node.hpp>
#include <lumo/kivo/websocket/client_context.hpp>

namespace lumo::kivo::api {

// A dotted command text and its non-empty segments, which view the object's own text: use it where it was
// made, never copy or move it.
class command_path {
public:
    explicit command_path(std::string text);
    command_path(const char* text, std::size_t length);
    explicit command_path(const char* text);
    command_path(const command_path&) = delete;
    command_path& operator=(const command_path&) = delete;

    const std::string& text() const noexcept { return text_; }
    std::span<const std::string_view> segments() const noexcept { return segments_; }

private:
    void split();

    std::string text_;
    std::vector<std::string_view> segments_;
};

// Splits `text` into `segments` (appended) without copying it.
void split_command_path(std::string_view text, std::vector<std::string_view>& segments);

// The walk with the group check, from `start`: the node when the access accumulated along the path ends in
// allow, else empty with 3 "not found" (missing segment) or 4 "access denied".
std::shared_ptr<node> resolve_checked(const std::shared_ptr<node>& start, std::span<const std::string_view> segments,
                                      std::span<const std::string_view> group_names, std::error_code& error);
std::shared_ptr<node> resolve_checked(const std::shared_ptr<node>& start, std::span<const std::string_view> segments,
                                      std::span<const auth_id> groups, std::error_code& error);

class api_tree {
public:
    api_tree();

    const std::shared_ptr<node>& root() const noexcept { return root_; }

    // Without access check; 3 "not found" for a missing segment.
    std::shared_ptr<node> resolve(std::span<const std::string_view> segments, std::error_code& error) const;
    std::shared_ptr<node> resolve_checked(std::span<const std::string_view> segments, const auth_id* groups,
                                          std::size_t count, std::error_code& error) const;

    // Opens the node to everybody (its default access becomes allow); nothing when it does not exist.
    void allow_all(const command_path& path) const { allow_all(path.segments()); }
    void allow_all(std::span<const std::string_view> segments) const;
    // Allows the node to `group`; nothing when it does not exist.
    void grant(const command_path& path, std::string group) const { grant(path.segments(), std::move(group)); }
    void grant(std::span<const std::string_view> segments, std::string group) const;

private:
    std::shared_ptr<node> root_;
};

}  // namespace lumo::kivo::api
