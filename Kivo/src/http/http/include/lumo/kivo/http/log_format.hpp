#pragma once

// Error codes in log lines: "<category>:<value>", followed by the message where a line asks for it.

#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

namespace lumo::web::server::http {

inline std::string code_text(const boost::system::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}
inline std::string code_text(const std::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// Failures that only mean the peer went away or the operation was cancelled.
bool is_peer_gone(const boost::system::error_code& ec) noexcept;

}  // namespace lumo::web::server::http
