#include <lumo/kivo/io_server/property_path.hpp>

#include <lumo/iosdk/v2/io_object.hpp>

namespace lumo::kivo {

namespace sdk = lumo::iosdk::v2;

property_path parse_property_path(std::string_view text) {
    enum class state { start, name, index, after };
    std::vector<property_path::segment> segments;
    std::size_t p = 0;
    state s = state::start;
    const auto fail = [&](const char* message, std::size_t at) {
        throw property_path_parser_error(message, std::string(text), at);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (s) {
            case state::start:
                if (c == '.') fail("Expected identifier or start of index sequence but got accessor", i);
                if (c == '[') {
                    p = i + 1;
                    s = state::index;
                } else {
                    s = state::name;
                }
                break;
            case state::name:
                if (c == '.' || c == '[') {
                    if (i == p) fail("Expected identifier but got accessor", i);
                    segments.emplace_back(std::string(text.substr(p, i - p)));
                    p = i + 1;
                    if (c == '[') s = state::index;
                }
                break;
            case state::index:
                if (c == ']') {
                    if (i == p) fail("Expected index but got end of index sequence", i);
                    std::uint64_t value = 0;
                    for (std::size_t k = p; k < i; ++k) {
                        const std::uint64_t digit = static_cast<std::uint64_t>(text[k] - '0');
                        if (value > (UINT64_MAX - digit) / 10) fail("Unexpected error while parsing index", i);
                        value = value * 10 + digit;
                    }
                    segments.emplace_back(value);
                    p = i + 1;
                    s = state::after;
                } else if (c < '0' || c > '9') {
                    fail("Invalid token encountered while parsing index", i);
                }
                break;
            case state::after:
                if (c == '.') {
                    p = i + 1;
                    s = state::name;
                } else if (c == '[') {
                    p = i + 1;
                    s = state::index;
                } else {
                    fail("Expected accessor but got something else", i);
                }
                break;
        }
    }
    if (s == state::name && p < text.size()) segments.emplace_back(std::string(text.substr(p)));
    if (s == state::index && p < text.size()) fail("Expected end of index sequence but got end of input", text.size());
    return property_path(std::move(segments));
}

sdk::io_value property_path::select_member(const sdk::io_value& value, std::string_view name) {
    const auto* object = value.get_if<sdk::io_object>();
    if (!object) return {};
    sdk::io_error ignored;
    return object->get(sdk::utility::string_view(name), ignored);
}

sdk::io_value property_path::select_index(const sdk::io_value& value, std::uint64_t index) {
    if (!value.is_array()) return {};
    return value.visit([&](const auto& alternative) -> sdk::io_value {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (requires {
                          alternative.size();
                          alternative[index];
                      } &&
                      !std::is_same_v<T, sdk::utility::string> && !std::is_same_v<T, sdk::io_object>) {
            if (index >= alternative.size()) return {};
            return sdk::io_value(alternative[index]);
        } else {
            return {};
        }
    });
}

sdk::io_value property_path::apply(const sdk::io_value& value) const {
    sdk::io_value current = value;
    for (const auto& seg : segments_) {
        if (current.empty()) break;
        if (const auto* name = std::get_if<std::string>(&seg))
            current = select_member(current, *name);
        else
            current = select_index(current, std::get<std::uint64_t>(seg));
    }
    return current;
}

}  // namespace lumo::kivo
