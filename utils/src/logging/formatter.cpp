#include <lumo/utils/logging/formatter.hpp>

#include <string>

namespace lumo::log {

std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
    return std::make_unique<spdlog::pattern_formatter>(std::string(line_pattern), spdlog::pattern_time_type::local,
                                                       std::string(line_end));
}

velmo_formatter::velmo_formatter(std::unique_ptr<spdlog::pattern_formatter> inner) : inner_(std::move(inner)) {}

velmo_formatter::~velmo_formatter() = default;

void velmo_formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    detail::for_each_line(msg, [&](const spdlog::details::log_msg& line) { inner_->format(line, dest); });
}

std::unique_ptr<spdlog::formatter> velmo_formatter::clone() const {
    auto inner = inner_->clone();
    // pattern_formatter::clone hands back its own type behind the base pointer.
    return std::make_unique<velmo_formatter>(
        std::unique_ptr<spdlog::pattern_formatter>(static_cast<spdlog::pattern_formatter*>(inner.release())));
}

}  // namespace lumo::log
