#pragma once

// The shape of every log line: "[%Y-%m-%d %T.%f] [%^%L%$ | %20n] %v" in local time, ended by CRLF.
//
// Multi-line messages become one line per message line, each with the full prefix, so that a log line
// can always be attributed to its time, level and logger. Logger names keep their last 20 characters so
// that the name column stays 20 characters wide.

#include <cstddef>
#include <memory>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>

namespace lumo::log {

inline constexpr std::string_view line_pattern = "[%Y-%m-%d %T.%f] [%^%L%$ | %20n] %v";
inline constexpr std::string_view line_end = "\r\n";
inline constexpr std::size_t logger_name_width = 20;

// A pattern formatter of the line pattern in local time with CRLF line ends.
std::unique_ptr<spdlog::pattern_formatter> make_line_formatter();

namespace detail {

// Calls `emit` once per message line with a copy of the record that carries that line and the
// shortened logger name. An empty message emits nothing; trailing line feeds are dropped unless the
// message is made of line feeds only.
template <class Emit>
void for_each_line(const spdlog::details::log_msg& msg, Emit&& emit) {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.empty()) return;
    if (text.find_first_not_of('\n') != std::string_view::npos) {
        while (text.back() == '\n') text.remove_suffix(1);
    }
    spdlog::details::log_msg line_msg = msg;
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    if (name.size() > logger_name_width) name = name.substr(name.size() - logger_name_width);
    line_msg.logger_name = spdlog::string_view_t(name.data(), name.size());
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        line_msg.payload = spdlog::string_view_t(line.data(), line.size());
        emit(line_msg);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace detail

// Splits records into lines (see above) in front of a pattern formatter; used for the log file.
class velmo_formatter final : public spdlog::formatter {
public:
    explicit velmo_formatter(std::unique_ptr<spdlog::pattern_formatter> inner);
    ~velmo_formatter() override;

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::unique_ptr<spdlog::pattern_formatter> inner_;
};

}  // namespace lumo::log
