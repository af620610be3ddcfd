#include <lumo/kivo/http/target.hpp>

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

namespace lumo::web::server::http {

// ---------------------------------------------------------------------------------------------------
// target_path

target_path::target_path(std::string text, const std::vector<std::pair<std::size_t, std::size_t>>& spans)
    : text_(std::move(text)) {
    segments_.reserve(spans.size());
    for (const auto& [offset, length] : spans) segments_.emplace_back(text_.data() + offset, length);
}

void target_path::repoint_from(const std::string& old_text, const segment_list& old_segments) {
    segments_.clear();
    segments_.reserve(old_segments.size());
    for (const std::string_view s : old_segments)
        segments_.emplace_back(text_.data() + (s.data() - old_text.data()), s.size());
}

target_path::target_path(const target_path& other) : text_(other.text_) { repoint_from(other.text_, other.segments_); }

void target_path::take(target_path&& other) noexcept {
    // A short string's characters move with the object, a long one's stay where they are: either way each
    // view keeps its offset from the start of the text.
    const char* old_base = other.text_.data();
    text_ = std::move(other.text_);
    segments_ = std::move(other.segments_);
    for (std::string_view& s : segments_) s = std::string_view(text_.data() + (s.data() - old_base), s.size());
    other.text_.clear();
    other.segments_.clear();
}

target_path::target_path(target_path&& other) noexcept { take(std::move(other)); }

target_path& target_path::operator=(const target_path& other) {
    if (this != &other) {
        text_ = other.text_;
        repoint_from(other.text_, other.segments_);
    }
    return *this;
}

target_path& target_path::operator=(target_path&& other) noexcept {
    if (this != &other) take(std::move(other));
    return *this;
}

// ---------------------------------------------------------------------------------------------------
// Decoding

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                throw std::system_error(std::make_error_code(std::errc::invalid_argument), "percent escape");
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                throw std::system_error(std::make_error_code(std::errc::invalid_argument), "percent escape");
            out.push_back(static_cast<char>((hi << 4) | lo));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }
std::string form_decode(std::string_view text) { return decode(text, true); }

// ---------------------------------------------------------------------------------------------------
// parse_target

namespace {

target_path normalise(std::string_view decoded) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        const std::size_t slash = decoded.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? decoded.size() : slash;
        const std::string_view piece = decoded.substr(start, end - start);
        if (piece.empty() || piece == ".") {
        } else if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
        } else {
            pieces.push_back(piece);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string text = "/";
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) text.push_back('/');
        spans.emplace_back(text.size(), pieces[i].size());
        text.append(pieces[i]);
    }
    return target_path(std::move(text), spans);
}

query_map parse_query(std::string_view query) {
    query_map map;
    if (query.empty()) return map;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            map.insert_or_assign(form_decode(piece), std::string());
        } else if (eq != 0) {
            std::string key = form_decode(piece.substr(0, eq));
            map.insert_or_assign(std::move(key), form_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return map;
}

}  // namespace

parsed_target parse_target(std::string_view target) {
    const std::size_t hash = target.find('#');
    const std::size_t question = target.find('?');
    const std::size_t path_end = std::min(hash, question);
    std::string_view query;
    if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash)) {
        const std::size_t query_end = hash == std::string_view::npos ? target.size() : hash;
        query = target.substr(question + 1, query_end - question - 1);
    }
    parsed_target result;
    if (hash != std::string_view::npos) result.fragment = std::string(target.substr(hash + 1));
    const std::string decoded = percent_decode(target.substr(0, path_end));
    result.path = normalise(decoded);
    result.query = parse_query(query);
    return result;
}

target_path join_segments(target_path::const_iterator begin, target_path::const_iterator end, std::size_t offset,
                          std::size_t count) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (offset >= n) return {};
    const std::size_t k = std::min(count, n - offset);
    if (k == 0) return {};
    const std::string_view first = begin[static_cast<std::ptrdiff_t>(offset)];
    const std::string_view last = begin[static_cast<std::ptrdiff_t>(offset + k - 1)];
    const char* from = first.data();
    const char* to = last.data() + last.size();
    std::string text(from, to);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(k);
    for (std::size_t i = offset; i < offset + k; ++i) {
        const std::string_view s = begin[static_cast<std::ptrdiff_t>(i)];
        spans.emplace_back(static_cast<std::size_t>(s.data() - from), s.size());
    }
    return target_path(std::move(text), spans);
}

target_path last_segment(target_path::const_iterator begin, target_path::const_iterator end) {
    if (begin == end) return {};
    const std::string_view s = *(end - 1);
    return target_path(std::string(s), {{0, s.size()}});
}

std::optional<std::string> query_value(const query_map& query, std::string_view key) {
    const auto it = query.find(std::string(key));
    if (it == query.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------------
// Range

namespace {

class range_reader {
public:
    explicit range_reader(std::string_view text) : text_(text) {}

    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool literal(std::string_view word) {
        skip();
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool number(std::uint64_t& out) {
        skip();
        std::size_t p = pos_;
        std::uint64_t value = 0;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(text_[p] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++p;
        }
        if (p == pos_) return false;
        pos_ = p;
        out = value;
        return true;
    }
    // bounded, else open-ended, else suffix; backtracks on failure.
    bool range(requested_range& out) {
        const std::size_t start = pos_;
        std::uint64_t a = 0, b = 0;
        if (number(a) && literal("-")) {
            const std::size_t after_dash = pos_;
            if (number(b)) {
                out = {requested_range::range_type::bounded, a, b};
                return true;
            }
            pos_ = after_dash;
            out = {requested_range::range_type::open_ended, a, 0};
            return true;
        }
        pos_ = start;
        if (literal("-") && number(b)) {
            out = {requested_range::range_type::suffix, 0, b};
            return true;
        }
        pos_ = start;
        return false;
    }
    bool at_end() {
        skip();
        return pos_ == text_.size();
    }
    std::size_t pos_ = 0;

private:
    std::string_view text_;
};

}  // namespace

std::vector<requested_range> parse_range(std::string_view value, boost::system::error_code& error) {
    std::vector<requested_range> ranges;
    range_reader r(value);
    bool ok = r.literal("bytes") && r.literal("=");
    if (ok) {
        requested_range one;
        ok = r.range(one);
        if (ok) {
            ranges.push_back(one);
            for (;;) {
                const std::size_t before = r.pos_;
                if (!r.literal(",") || !r.range(one)) {
                    r.pos_ = before;
                    break;
                }
                ranges.push_back(one);
            }
        }
    }
    if (!ok || !r.at_end()) {
        error = boost::beast::http::error::bad_value;
        return {};
    }
    for (auto& range : ranges)
        if (range.type == requested_range::range_type::bounded && range.first > range.last) range.first = range.last;
    error = {};
    return ranges;
}

std::vector<requested_range> resolve_ranges(std::string_view value, std::uint64_t size,
                                            boost::system::error_code& error) {
    if (size == 0) {
        error = boost::system::error_code(EINVAL, boost::system::system_category());
        return {};
    }
    std::vector<requested_range> ranges = parse_range(value, error);
    if (error) return {};
    for (auto& range : ranges) {
        switch (range.type) {
            case requested_range::range_type::suffix:
                range.first = size - std::min(range.last, size);
                range.last = size - 1;
                break;
            case requested_range::range_type::open_ended:
                range.first = std::min(range.first, size - 1);
                range.last = size - 1;
                break;
            case requested_range::range_type::bounded:
                range.last = std::min(range.last, size - 1);
                if (range.first > range.last) range.first = range.last;
                break;
        }
        range.type = requested_range::range_type::bounded;
    }
    return ranges;
}

bool ranges_acceptable(const std::vector<requested_range>& resolved, std::uint64_t size) noexcept {
    if (resolved.empty() || resolved.size() > max_requested_ranges) return false;
    std::uint64_t total = 0;
    for (const auto& r : resolved) {
        if (r.last < r.first) continue;  // selects no byte
        total += r.last - r.first + 1;
        if (total > size) return false;
    }
    return true;
}

}  // namespace lumo::web::server::http
