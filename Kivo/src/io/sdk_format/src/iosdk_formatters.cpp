#include <lumo/kivo/sdk_format/iosdk_formatters.hpp>

#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

namespace lumo::kivo {

namespace v2 = iosdk::v2;

namespace {

const char* name_of(v2::connectivity_state state) noexcept {
    switch (state) {
        case v2::connectivity_state::disconnected:
            return "disconnected";
        case v2::connectivity_state::connecting:
            return "connecting";
        case v2::connectivity_state::connected:
            return "connected";
        case v2::connectivity_state::waiting_for_reconnect:
            return "waiting_for_reconnect";
    }
    return nullptr;
}

}  // namespace

const char* to_string(v2::connectivity_state state) noexcept {
    const char* name = name_of(state);
    return name ? name : "unknown";
}

const char* connectivity_state_name(v2::connectivity_state state) {
    if (const char* name = name_of(state)) return name;
    throw std::invalid_argument("connectivity state without a name");
}

fmt::appender format_io_value(const v2::io_value& value, fmt::appender out) {
    return value.visit([&](const auto& alternative) -> fmt::appender {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return fmt::format_to(out, "{}", "null");
        } else if constexpr (std::is_same_v<T, v2::io_long>) {
            return fmt::format_to(out, "{}", static_cast<std::int32_t>(alternative));
        } else if constexpr (std::is_same_v<T, v2::io_ulong>) {
            return fmt::format_to(out, "{}", static_cast<std::uint32_t>(alternative));
        } else if constexpr (std::is_same_v<T, signed char>) {
            return fmt::format_to(out, "{}", static_cast<int>(alternative));
        } else if constexpr (std::is_same_v<T, v2::utility::string>) {
            return fmt::format_to(out, "{}", std::string_view(alternative.c_str(), alternative.size()));
        } else if constexpr (std::is_arithmetic_v<T>) {
            return fmt::format_to(out, "{}", alternative);
        } else {
            return out;  // objects and arrays have no text here
        }
    });
}

fmt::appender format_identifier_part(const v2::plc_identifier::part& part, fmt::appender out) {
    if (part.is_text())
        return fmt::format_to(out, "{}", std::string_view(part.text_value().c_str(), part.text_value().size()));
    if (part.is_number()) return fmt::format_to(out, "{}", part.number_value());
    return out;
}

fmt::appender format_node_id(const v2::plc_identifier& id, fmt::appender out) {
    const auto& node = id.node();
    if (node.is_text()) {
        out = fmt::format_to(out, "ns=");
        out = format_identifier_part(id.ns(), out);
        return fmt::format_to(out, ";s={}", std::string_view(node.text_value().c_str(), node.text_value().size()));
    }
    if (node.is_number()) {
        out = fmt::format_to(out, "ns=");
        out = format_identifier_part(id.ns(), out);
        return fmt::format_to(out, ";i={}", node.number_value());
    }
    return fmt::format_to(out, "empty");
}

fmt::appender format_guid(const v2::guid& id, fmt::appender out) {
    const v2::utility::string text = id.str();  // released through the SDK allocator by its destructor
    return fmt::format_to(out, "{}", std::string_view(text.c_str(), text.size()));
}

}  // namespace lumo::kivo
