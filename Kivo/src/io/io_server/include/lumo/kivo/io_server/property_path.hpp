#pragma once

// A property path picks the part of an identifier's value that an item stands for: member names joined by "."
// and element indices in brackets, e.g. "a.b[10][0].c".

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lumo/iosdk/v2/io_value.hpp>

namespace lumo::kivo {

class property_path_parser_error : public std::exception {
public:
    property_path_parser_error(const char* message, std::string path, std::uint64_t position)
        : message_(message), path_(std::move(path)), position_(position) {}

    const char* what() const noexcept override { return message_; }
    const std::string& path() const noexcept { return path_; }
    // Index of the offending character; the text's length for an error at its end.
    std::uint64_t position() const noexcept { return position_; }

private:
    const char* message_;
    std::string path_;
    std::uint64_t position_;
};

class property_path {
public:
    using segment = std::variant<std::string, std::uint64_t>;  // member name or element index

    property_path() = default;
    explicit property_path(std::vector<segment> segments) : segments_(std::move(segments)) {}

    const std::vector<segment>& segments() const noexcept { return segments_; }
    bool empty() const noexcept { return segments_.empty(); }

    // The member of an object value; empty for anything else or a missing member.
    static iosdk::v2::io_value select_member(const iosdk::v2::io_value& value, std::string_view name);
    // The element of an array value as a value of its own; empty past the end or for a non-array.
    static iosdk::v2::io_value select_index(const iosdk::v2::io_value& value, std::uint64_t index);

    // The value narrowed by every segment; a path without segments returns the value unchanged.
    iosdk::v2::io_value apply(const iosdk::v2::io_value& value) const;

    friend bool operator==(const property_path&, const property_path&) = default;

private:
    std::vector<segment> segments_;
};

// Throws property_path_parser_error.
property_path parse_property_path(std::string_view text);

}  // namespace lumo::kivo
