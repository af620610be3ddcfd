#pragma once

// A built-in extension that exists but serves nothing: it configures and connects, and answers every data
// operation with "not supported". It stands in for built-in extensions that a server build does not include,
// so a project that names one still loads.

#include <string>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/kivo/io_server/io_source.hpp>

namespace lumo::kivo {

io_source::extension_ptr make_unsupported_extension(std::string internal_name);

}  // namespace lumo::kivo
