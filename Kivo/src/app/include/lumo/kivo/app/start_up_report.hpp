#pragma once

// The two critical reports of the restart loop, kept apart from the application's headers.

#include <exception>
#include <string_view>

namespace lumo::kivo {

// "Failed to load system configuration." with the exception report.
void report_config_load_failure(std::exception_ptr exception);
// "An unexpected error occurred." with the message.
void report_unexpected_error(std::string_view message);

}  // namespace lumo::kivo
