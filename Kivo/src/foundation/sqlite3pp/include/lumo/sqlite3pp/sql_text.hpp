#pragma once

// Safe pieces of SQL text. Values are always bound; only names and file URIs are ever spliced into SQL.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::sqlite3pp {

// "[name]". A name that cannot be quoted this way (empty, or holding "]" or a NUL byte) is refused:
// std::errc::invalid_argument, or std::invalid_argument from the throwing form.
std::string quote_identifier(std::string_view name, std::error_code& ec);
std::string quote_identifier(std::string_view name);

// 'text' with every embedded single quote doubled.
std::string quote_literal(std::string_view text);

// A "file:" URI naming the path, for ATTACH and for opening with options. "%", "#" and "?" are
// percent-encoded so that SQLite's URI decoding gives back the same path; `query` (for example "mode=ro")
// is appended after "?" when not empty.
std::string file_uri(const std::filesystem::path& path, std::string_view query = {});

}  // namespace lumo::sqlite3pp
