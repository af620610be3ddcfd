#pragma once

// A second module for ownership tests: everything it builds or destroys runs its own copy of the SDK header
// code, as a plug-in would.

#include <cstddef>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>

#define PEER_API __attribute__((visibility("default")))

namespace peer {

namespace sdk = lumo::iosdk::v2;

PEER_API sdk::io_value make_value(std::size_t index);
PEER_API void consume_value(sdk::io_value&& value);
PEER_API sdk::utility::string make_string(std::size_t length);
PEER_API void consume_string(sdk::utility::string&& text);
PEER_API sdk::utility::array<unsigned long long> make_u64_array(std::size_t count);
PEER_API void consume_u64_array(sdk::utility::array<unsigned long long>&& elements);
// An error whose diagnostics hold "code" = 7 and "path" = "a/b".
PEER_API sdk::io_error make_error_with_diagnostics();
PEER_API void consume_error(sdk::io_error&& error);
PEER_API sdk::read_result make_read_result(std::size_t count);
PEER_API void consume_read_result(sdk::read_result&& result);
// Reads the revision through the peer's own reference.
PEER_API unsigned revision_seen_by_peer();

}  // namespace peer
