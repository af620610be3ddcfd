#pragma once

// The request target as routing and file serving see it: a decoded, normalised path whose segments are
// views into its own text, the query parameters and the fragment; and the byte ranges of a Range header.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::web::server::http {

// A path that owns its text; every segment views into that text. Copies and moves re-point the views at
// the same offsets of the new text (a short string moves its characters with the object).
class target_path {
public:
    using segment_list = std::vector<std::string_view>;
    using const_iterator = segment_list::const_iterator;

    target_path() = default;
    // Takes `text` and the segments as (offset, length) pairs into it.
    target_path(std::string text, const std::vector<std::pair<std::size_t, std::size_t>>& spans);
    target_path(const target_path& other);
    target_path(target_path&& other) noexcept;
    target_path& operator=(const target_path& other);
    target_path& operator=(target_path&& other) noexcept;
    ~target_path() = default;

    const std::string& text() const noexcept { return text_; }
    const segment_list& segments() const noexcept { return segments_; }
    bool empty() const noexcept { return segments_.empty(); }

private:
    void repoint_from(const std::string& old_text, const segment_list& old_segments);
    void take(target_path&& other) noexcept;

    std::string text_;
    segment_list segments_;
};

using url_path = target_path;
using query_map = std::unordered_map<std::string, std::string>;

struct parsed_target {
    target_path path;
    query_map query;
    std::string fragment;
};

// Throws std::system_error (invalid argument) for a malformed percent escape in the path or the query.
parsed_target parse_target(std::string_view target);

// `count` segments from `offset` of a parsed path, with the separators between them and no leading "/";
// an empty path when the range is empty. `all` takes the rest.
inline constexpr std::size_t all = static_cast<std::size_t>(-1);
target_path join_segments(target_path::const_iterator begin, target_path::const_iterator end, std::size_t offset,
                          std::size_t count);
inline target_path join_segments(const target_path& path, std::size_t offset, std::size_t count) {
    return join_segments(path.segments().begin(), path.segments().end(), offset, count);
}
target_path last_segment(target_path::const_iterator begin, target_path::const_iterator end);

std::optional<std::string> query_value(const query_map& query, std::string_view key);

// Percent-decoding: the path form keeps "+", the query form turns it into a blank. Both throw
// std::system_error (invalid argument) for a "%" not followed by two hexadecimal digits.
std::string percent_decode(std::string_view text);
std::string form_decode(std::string_view text);

struct requested_range {
    enum class range_type : std::int32_t { bounded = 1, open_ended = 2, suffix = 3 };

    range_type type = range_type::bounded;
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend bool operator==(const requested_range&, const requested_range&) = default;
};

// The ranges of a Range value ("bytes=..."), in the order written. On failure `error` is bad_value and the
// list is empty.
std::vector<requested_range> parse_range(std::string_view value, boost::system::error_code& error);

// The ranges resolved against a file of `size` bytes, every one bounded and inside the file. A size of 0
// fails with invalid argument before anything is parsed.
std::vector<requested_range> resolve_ranges(std::string_view value, std::uint64_t size,
                                            boost::system::error_code& error);

// Whether resolved ranges are worth a partial answer: at most 64 ranges whose lengths add up to no more than
// the file. Any other request is answered with the whole file, as a server may ignore Range; otherwise one
// request could ask for thousands of copies of a file.
inline constexpr std::size_t max_requested_ranges = 64;
bool ranges_acceptable(const std::vector<requested_range>& resolved, std::uint64_t size) noexcept;

}  // namespace lumo::web::server::http
