#pragma once

// Formatting of SDK values in log texts, e.g. logger->info("Wrote value.\n  value(): {}", value).
//
// Placeholder options are checked like those of text and then ignored: width, fill and alignment
// have no effect on these types. Objects and arrays contribute no text.

#include <fmt/format.h>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>

namespace lumo::kivo {

// "disconnected", "connecting", "connected", "waiting_for_reconnect"; "unknown" for a value no plug-in may report.
const char* to_string(iosdk::v2::connectivity_state state) noexcept;
// The same name for answers, which must not carry "unknown": throws std::invalid_argument for such a value.
const char* connectivity_state_name(iosdk::v2::connectivity_state state);

// null, true/false, numbers in decimal (signed char too), floats in their shortest exact form, a char
// as itself, strings without quotes.
fmt::appender format_io_value(const iosdk::v2::io_value& value, fmt::appender out);
// ns=<namespace>;s=<text>, ns=<namespace>;i=<number>, or "empty" when the identifier part is empty.
fmt::appender format_node_id(const iosdk::v2::plc_identifier& id, fmt::appender out);
// The text or the number; nothing for an empty part.
fmt::appender format_identifier_part(const iosdk::v2::plc_identifier::part& part, fmt::appender out);
fmt::appender format_guid(const iosdk::v2::guid& id, fmt::appender out);

namespace detail {

// Validates the placeholder options as for text, then formats through `Body` regardless of them.
template <class T, fmt::appender (*Body)(const T&, fmt::appender)>
struct spec_ignoring_formatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return text_.parse(ctx); }
    auto format(const T& value, fmt::format_context& ctx) const { return Body(value, ctx.out()); }

private:
    fmt::formatter<fmt::string_view> text_;
};

}  // namespace detail

}  // namespace lumo::kivo

template <>
struct fmt::formatter<lumo::iosdk::v2::io_value>
    : lumo::kivo::detail::spec_ignoring_formatter<lumo::iosdk::v2::io_value, &lumo::kivo::format_io_value> {};

template <>
struct fmt::formatter<lumo::iosdk::v2::plc_identifier>
    : lumo::kivo::detail::spec_ignoring_formatter<lumo::iosdk::v2::plc_identifier, &lumo::kivo::format_node_id> {};

template <>
struct fmt::formatter<lumo::iosdk::v2::plc_identifier::part>
    : lumo::kivo::detail::spec_ignoring_formatter<lumo::iosdk::v2::plc_identifier::part,
                                                  &lumo::kivo::format_identifier_part> {};

template <>
struct fmt::formatter<lumo::iosdk::v2::guid>
    : lumo::kivo::detail::spec_ignoring_formatter<lumo::iosdk::v2::guid, &lumo::kivo::format_guid> {};
