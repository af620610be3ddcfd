#include <lumo/utils/logging/console_sink.hpp>

#include <lumo/utils/logging/formatter.hpp>

namespace lumo::log {

console_color_sink_mt::console_color_sink_mt(std::FILE* out, std::FILE* err)
    : out_(out, spdlog::color_mode::automatic), err_(err, spdlog::color_mode::automatic) {
    out_.set_formatter(make_line_formatter());
    err_.set_formatter(make_line_formatter());
}

console_color_sink_mt::~console_color_sink_mt() = default;

void console_color_sink_mt::log(const spdlog::details::log_msg& msg) {
    if (msg.level >= spdlog::level::warn)
        err_.log(msg);
    else
        out_.log(msg);
}

// Each line is already flushed by the inner sinks.
void console_color_sink_mt::flush() {}

void console_color_sink_mt::set_pattern(const std::string& pattern) {
    out_.set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, std::string(line_end)));
    err_.set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, std::string(line_end)));
}

void console_color_sink_mt::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
    out_.set_formatter(sink_formatter->clone());
    err_.set_formatter(sink_formatter->clone());
}

void velmo_console_color_sink_mt::log(const spdlog::details::log_msg& msg) {
    detail::for_each_line(msg, [this](const spdlog::details::log_msg& line) { console_color_sink_mt::log(line); });
}

}  // namespace lumo::log
