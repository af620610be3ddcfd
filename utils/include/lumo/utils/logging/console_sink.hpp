#pragma once

// Console output of the log: trace, debug and info records go to standard output, warn and above to
// standard error. The level letter is coloured only when the stream is a colour terminal; redirected
// output gets plain lines.

#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>

namespace lumo::log {

class console_color_sink_mt : public spdlog::sinks::sink {
public:
    // The streams are replaceable so that output can be captured; the server uses the defaults.
    explicit console_color_sink_mt(std::FILE* out = stdout, std::FILE* err = stderr);
    ~console_color_sink_mt() override;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

private:
    using inner_sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
    inner_sink out_;
    inner_sink err_;
};

// The console sink the server uses: one line per message line, logger names cut to their last 20
// characters.
class velmo_console_color_sink_mt : public console_color_sink_mt {
public:
    using console_color_sink_mt::console_color_sink_mt;
    void log(const spdlog::details::log_msg& msg) override;
};

}  // namespace lumo::log
